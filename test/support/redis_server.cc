/*
 * Runs redis-server child processes and talks to them through hiredis, opening a new connection
 * for each command. A single node is started from a generated redis.conf and counts as up once it
 * answers PING. A cluster is three such nodes, joined by redis-cli and then polled until each
 * one's view is complete. Replies pass through Send and Flatten, which copy them into a RedisReply
 * before the hiredis memory is freed. Lookups by slot or node id ask the live nodes each time, so
 * they follow a cluster that changes.
 */
#include "test/support/redis_server.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace ostrel::testing {
namespace {

// top tells a scalar reply, which fills text, from an array element, which is appended to elements
// at whatever depth it sits. The array 1, (nil, "a") gives elements "1", "", "a". A nil inside an
// array thus looks like an empty string, and an error inside one keeps its text without setting
// error.
void Flatten(const redisReply* r, RedisReply& out, bool top) {
  switch (r->type) {
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) Flatten(r->element[i], out, false);
      return;
    case REDIS_REPLY_INTEGER:
      if (top) {
        out.text = std::to_string(r->integer);
      } else {
        out.elements.push_back(std::to_string(r->integer));
      }
      return;
    case REDIS_REPLY_NIL:
      if (top) out.nil = true;
      if (!top) out.elements.emplace_back();
      return;
    default:
      if (r->type == REDIS_REPLY_ERROR && top) out.error = true;
      if (top) {
        out.text.assign(r->str, r->len);
      } else {
        out.elements.emplace_back(r->str, r->len);
      }
  }
}

RedisReply Send(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    // These pointers borrow from args, and the lengths travel separately, so values with spaces or
    // NUL bytes arrive intact.
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  RedisReply out;
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  // hiredis returns null when the connection itself failed or timed out; an error sent by Redis
  // arrives as a normal reply and is handled by Flatten.
  if (r == nullptr) {
    out.error = true;
    out.text = c->errstr;
    return out;
  }
  Flatten(r, out, true);
  freeReplyObject(r);
  return out;
}

// True when nothing listens on 127.0.0.1:port (a bind succeeds).
bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // If socket() failed, fd is -1 and bind fails too, so the port counts as taken.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A free port whose cluster bus port (port + 10000) is free as well.
int FreeClusterPort() {
  for (int i = 0; i < 200; ++i) {
    const int port = FreePort();
    // 55535 + 10000 is 65535, the highest TCP port; anything above would wrap in PortFree's 16-bit
    // cast and test the wrong port.
    if (port <= 55535 && PortFree(port + 10000)) return port;
  }
  return 0;
}

}  // namespace

RedisReply RedisCommand(int port, const std::vector<std::string>& args,
                        const std::string& password) {
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  RedisReply out;
  if (c == nullptr || c->err != 0) {
    out.error = true;
    // A null context has no errstr to read and nothing to free; a context with err set has both.
    out.text = c != nullptr ? c->errstr : "cannot connect";
    if (c != nullptr) redisFree(c);
    return out;
  }
  // The connect timeout does not cover later reads and writes, so the same five seconds are set
  // for them here.
  redisSetTimeout(c, tv);
  if (!password.empty()) {
    out = Send(c, {"AUTH", password});
    // A refused AUTH is returned as the command's own result, and the command is not sent.
    if (out.error) {
      redisFree(c);
      return out;
    }
  }
  out = Send(c, args);
  redisFree(c);
  return out;
}

RedisServer::~RedisServer() { Stop(); }

bool RedisServer::Start(const std::string& password, const std::vector<std::string>& extra_config,
                        int port) {
  dir_ = MakeTempDir("ostrel-redis-");
  password_ = password;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A port from FreePort may be taken by another process before redis-server binds it, so each
    // attempt draws a new one and rewrites the configuration.
    port_ = port != 0 ? port : FreePort();
    // The password goes into the configuration file, not onto the command line.
    std::string conf = "bind 127.0.0.1\nport " + std::to_string(port_) + "\ndir " + dir_ +
                       "\nsave \"\"\nappendonly no\ndaemonize no\n";
    if (!password.empty()) conf += "requirepass " + password + "\n";
    for (const auto& line : extra_config) conf += line + "\n";
    WriteFile(dir_ + "/redis.conf", conf);
    const std::string log = dir_ + "/redis.log";
    if (!process_.Start({"redis-server", dir_ + "/redis.conf"}, log, log, {}, dir_)) return false;
    if (WaitUntil(
            [&] {
              // A process that has died ends the wait at once instead of using up the ten seconds;
              // Running is therefore asked again after the wait, to tell death from a PONG.
              if (!process_.Running()) return true;
              const auto pong = Command({"PING"});
              return !pong.error && pong.text == "PONG";
            },
            std::chrono::seconds(10)) &&
        process_.Running()) {
      return true;
    }
    process_.Stop();
    std::fprintf(stderr, "redis-server on port %d did not start:\n%s\n", port_,
                 ReadFile(log).c_str());
    // A port the caller fixed would be the same on the next attempt, so it gets only one.
    if (port != 0) break;
  }
  return false;
}

void RedisServer::Stop() {
  process_.Stop();
  if (!dir_.empty()) RemoveTree(dir_);
  // An empty dir_ marks the directory as removed, so the destructor can call Stop again after an
  // explicit Stop.
  dir_.clear();
}

// When a node fails to start, the ones before it stay in nodes_ and keep running until Stop or
// destruction.
bool RedisCluster::Start() {
  std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
  for (int i = 0; i < 3; ++i) {
    auto node = std::make_unique<RedisServer>();
    const int port = FreeClusterPort();
    if (port == 0 || !node->Start("",
                                  {"cluster-enabled yes", "cluster-config-file nodes.conf",
                                   "cluster-node-timeout 5000"},
                                  port)) {
      return false;
    }
    create.push_back(node->addr());
    nodes_.push_back(std::move(node));
  }
  // With no replicas all three nodes become masters, and --cluster-yes answers the prompt that
  // would otherwise wait for input.
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  const std::string dir = MakeTempDir("ostrel-redis-cli-");
  ChildProcess cli;
  if (!cli.Start(create, dir + "/out.log", dir + "/out.log")) return false;
  const int status = cli.Wait(std::chrono::seconds(60));
  const std::string out = ReadFile(dir + "/out.log");
  RemoveTree(dir);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "redis-cli --cluster create failed:\n%s\n", out.c_str());
    return false;
  }
  const bool ok = WaitUntil(
      [&] {
        for (const auto& node : nodes_) {
          if (node->Command({"CLUSTER", "INFO"}).text.find("cluster_state:ok") ==
              std::string::npos) {
            return false;
          }
          // Every node must know all three masters, or it would redirect to nowhere.
          const auto nodes = node->Command({"CLUSTER", "NODES"}).text;
          size_t masters = 0;
          // Counts the word in the flags of each node's line: "myself,master", "master" and
          // "master" give 3. A failed command has no such text, so the poll goes on.
          for (size_t at = nodes.find("master"); at != std::string::npos;
               at = nodes.find("master", at + 1)) {
            ++masters;
          }
          if (masters < 3) return false;
        }
        return true;
      },
      std::chrono::seconds(30));
  if (!ok) std::fprintf(stderr, "cluster did not reach cluster_state:ok\n");
  return ok;
}

// Destroying each RedisServer stops its process and removes its directory; references obtained
// from node() dangle afterwards.
void RedisCluster::Stop() { nodes_.clear(); }

std::vector<std::string> RedisCluster::addrs() const {
  std::vector<std::string> out;
  for (const auto& node : nodes_) out.push_back(node->addr());
  return out;
}

std::vector<int> RedisCluster::ports() const {
  std::vector<int> out;
  for (const auto& node : nodes_) out.push_back(node->port());
  return out;
}

std::string RedisCluster::NodeId(size_t i) const {
  return nodes_.at(i)->Command({"CLUSTER", "MYID"}).text;
}

int RedisCluster::NodeOfSlot(int slot) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    std::istringstream lines(nodes_[i]->Command({"CLUSTER", "NODES"}).text);
    std::string line;
    while (std::getline(lines, line)) {
      // Each node is asked only about its own line, so the index i belongs to the node that claims
      // the slot itself.
      if (line.find("myself") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string field;
      for (int f = 0; fields >> field; ++f) {
        // Bracketed fields describe slots being migrated or imported, not ranges, and would make
        // stoi throw.
        if (f < 8 || field.front() == '[') continue;  // id, addr, flags, ...; then slot ranges
        const size_t dash = field.find('-');
        // "0-5460" gives first 0 and last 5460; a lone "5461" has no dash, so substr takes the
        // whole field and last equals first.
        const int first = std::stoi(field.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(field.substr(dash + 1));
        if (slot >= first && slot <= last) return static_cast<int>(i);
      }
    }
  }
  return -1;
}

}  // namespace ostrel::testing
