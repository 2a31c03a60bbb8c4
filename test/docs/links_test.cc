// The documentation's relative links: the README and the pages under docs/ link to each other and
// to headings by anchor, and a page that is moved or a heading that is reworded breaks such a
// link without a word. Anchors follow GitHub's rule for heading ids, which is what readers of the
// pages follow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test/support/process.h"

namespace {

namespace fs = std::filesystem;
using ostrel::testing::ReadFile;

// The lines of a page outside its fenced code blocks; a fence's text is code, not Markdown.
std::vector<std::string> ProseLines(const std::string& text) {
  std::vector<std::string> lines;
  bool fenced = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t indent = line.find_first_not_of(' ');
    if (indent != std::string::npos && line.compare(indent, 3, "```") == 0) {
      fenced = !fenced;
    } else if (!fenced) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

// A line without its code spans: `map[a:1](x)` in backticks is no link.
std::string WithoutCodeSpans(const std::string& line) {
  static const std::regex span("`[^`]*`");
  return std::regex_replace(line, span, "");
}

// GitHub's id of a heading: lower case, punctuation dropped, spaces as hyphens; a repeated id gets
// -1, -2, ... in the order of the page.
std::set<std::string> HeadingIds(const std::string& text) {
  static const std::regex heading(R"(^#{1,6} +(.*?)[ #]*$)");
  std::set<std::string> ids;
  std::map<std::string, int> seen;
  for (const std::string& line : ProseLines(text)) {
    std::smatch m;
    if (!std::regex_match(line, m, heading)) continue;
    std::string id;
    for (const char c : m[1].str()) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '-' || c == '_' || u >= 0x80) {
        id += static_cast<char>(std::tolower(u));
      } else if (c == ' ') {
        id += '-';
      }
    }
    const int n = seen[id]++;
    ids.insert(n == 0 ? id : id + "-" + std::to_string(n));
  }
  return ids;
}

// The relative links of a page: targets without a scheme, as written.
std::vector<std::string> RelativeLinks(const std::string& text) {
  static const std::regex link(R"(\[[^\]]*\]\(([^)\s]+)\))");
  static const std::regex scheme("^[a-zA-Z][a-zA-Z0-9+.-]*:");
  std::vector<std::string> targets;
  for (const std::string& line : ProseLines(text)) {
    const std::string prose = WithoutCodeSpans(line);
    for (std::sregex_iterator it(prose.begin(), prose.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1].str();
      if (!std::regex_search(target, scheme)) targets.push_back(target);
    }
  }
  return targets;
}

// Every link of the page at root/page that names no existing file, or no heading of the page it
// names, as "page: target".
std::vector<std::string> BrokenLinks(const fs::path& root, const std::string& page) {
  std::vector<std::string> broken;
  const std::string text = ReadFile((root / page).string());
  for (const std::string& target : RelativeLinks(text)) {
    const size_t hash = target.find('#');
    const std::string file = target.substr(0, hash);
    const fs::path path = file.empty() ? root / page : (root / page).parent_path() / fs::path(file);
    bool ok = fs::exists(path);
    if (ok && hash != std::string::npos) {
      ok = path.extension() == ".md" &&
           HeadingIds(ReadFile(path.string())).count(target.substr(hash + 1)) == 1;
    }
    if (!ok) broken.push_back(page + ": " + target);
  }
  return broken;
}

// README.md and every page under docs/, relative to root.
std::vector<std::string> Pages(const fs::path& root) {
  std::vector<std::string> pages = {"README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md")
      pages.push_back("docs/" + entry.path().filename().string());
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

TEST(DocumentationLinks, EveryRelativeLinkNamesAnExistingFileAndHeading) {
  const fs::path root = OSTREL_SOURCE_DIR;
  std::vector<std::string> broken;
  for (const std::string& page : Pages(root)) {
    const auto found = BrokenLinks(root, page);
    broken.insert(broken.end(), found.begin(), found.end());
  }
  EXPECT_THAT(broken, ::testing::IsEmpty());
}

TEST(DocumentationLinks, TheReadmeLinksEveryPage) {
  const fs::path root = OSTREL_SOURCE_DIR;
  std::set<std::string> linked;
  for (const std::string& target : RelativeLinks(ReadFile((root / "README.md").string()))) {
    linked.insert(target.substr(0, target.find('#')));
  }
  for (const std::string& page : Pages(root)) {
    if (page == "README.md") continue;
    EXPECT_EQ(linked.count(page), 1u) << page << " is not in the README";
  }
}

// The check itself, on pages made for it: it must see what breaks, and nothing else.
TEST(DocumentationLinks, TheCheckTellsBrokenLinksFromWorkingOnes) {
  const fs::path root = ostrel::testing::MakeTempDir("ostrel-doc-links");
  fs::create_directories(root / "docs");
  ostrel::testing::WriteFile((root / "docs/target.md").string(),
                             "# The Modeler's template (v2)\n\n## Steps\n\n## Steps\n\n"
                             "```sh\n# not a heading\n```\n");
  const struct {
    std::string link;
    bool broken;
  } cases[] = {
      {"[a](target.md)", false},
      {"[a](target.md#the-modelers-template-v2)", false},
      {"[a](target.md#steps)", false},
      {"[a](target.md#steps-1)", false},
      {"[a](target.md#steps-2)", true},
      {"[a](target.md#not-a-heading)", true},
      {"[a](missing.md)", true},
      {"[a](missing.md#steps)", true},
      {"[a](../docs/target.md#steps)", false},
      {"[a](#own-heading)", false},
      {"[a](#no-such-heading)", true},
      {"[a](https://example.com/missing.md)", false},
      {"`[a](missing.md)` in code", false},
      {"```\n[a](missing.md)\n```", false},
  };
  for (const auto& c : cases) {
    ostrel::testing::WriteFile((root / "docs/page.md").string(),
                               "# Own heading\n\n" + c.link + "\n");
    EXPECT_EQ(BrokenLinks(root, "docs/page.md").size(), c.broken ? 1u : 0u) << c.link;
  }
  ostrel::testing::RemoveTree(root.string());
}

}  // namespace
