#include "service/flow/flow.h"

#include <exception>
#include <map>
#include <utility>

#include "service/flow/convert.h"
#include "service/flow/job_scope.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/text/strings.h"
#include "service/util/text/url.h"

namespace ostrel::flow {
namespace {

constexpr std::string_view kMask = "***";

bool IsPasswordKey(std::string_view key) { return util::text::EqualFold(key, "password"); }

// Text that is not JSON, or breaks off, loses whatever follows a quoted "password" key (any case,
// quotes escaped or not) and its colon: where the value ends cannot be known.
std::string MaskPasswordKeys(std::string s) {
  constexpr size_t kKey = std::string_view("password").size();
  for (size_t at = 1; at + kKey <= s.size(); ++at) {
    if (s[at - 1] != '"' || !IsPasswordKey(std::string_view(s).substr(at, kKey))) continue;
    size_t i = at + kKey;
    while (i < s.size() && s[i] == '\\') ++i;
    if (i == s.size() || s[i] != '"') continue;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i < s.size() && s[i] == ':') return s.replace(i + 1, std::string::npos, kMask);
  }
  return s;
}

// strings: how many JSON texts inside strings enclose v; level: how deep v sits in all of them,
// which stops the unpacking of further texts well before the stack could run out.
util::json::Value Mask(const util::json::Value& v, int strings, int level);

// A string that holds JSON (a header that carries a configuration) is masked inside.
util::json::Value MaskString(const std::string& s, int strings, int level) {
  if (strings < 8 && level < util::json::kMaxDepth && !s.empty() &&
      (s.front() == '{' || s.front() == '[')) {
    util::json::Value inner;
    if (!util::json::Unmarshal(s, inner)) {
      util::json::Value masked = Mask(inner, strings + 1, level);
      if (masked == inner) return s;  // nothing secret: keep the text as it was written
      if (Result<std::string> text = util::json::Marshal(masked); text.ok())
        return std::move(*text);
    }
  }
  return util::text::MaskURLsIn(MaskPasswordKeys(s));
}

util::json::Value Mask(const util::json::Value& v, int strings, int level) {
  if (v.is_object()) {
    util::json::Value out = util::json::Value::object();
    for (const auto& [key, member] : v.items()) {
      const bool secret = IsPasswordKey(key) && !member.is_null() &&
                          !(member.is_string() && member.get_ref<const std::string&>().empty());
      out[key] = secret ? util::json::Value(kMask) : Mask(member, strings, level + 1);
    }
    return out;
  }
  if (v.is_array()) {
    util::json::Value out = util::json::Value::array();
    for (const util::json::Value& e : v) out.push_back(Mask(e, strings, level + 1));
    return out;
  }
  if (v.is_string()) return MaskString(v.get_ref<const std::string&>(), strings, level);
  return v;
}

bool DebugOn() { return logger::GetLevel() >= logger::kDebug; }

}  // namespace

util::json::Value MaskSecrets(const util::json::Value& v) { return Mask(v, 0, 0); }

Result<std::string> flowHandler(const Context& ctx, const init::zeebe::ActivatedJob& job,
                                api::Client* apiClient, const Handler& handler) {
  std::map<std::string, std::string> headers;
  if (Error err = util::json::Unmarshal(job.CustomHeaders, headers)) {
    return errors::Errorf("获取header错误,{}", err.Text());
  }
  const auto configHeader = headers.find("config");
  if (configHeader == headers.end()) return errors::Errorf("未找到配置字段");
  if (DebugOn()) {
    logger::Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId,
                   util::json::PrintForm(MaskSecrets(util::json::ToValue(headers))));
  }

  std::map<std::string, util::json::Value> decoded;
  if (Error err = util::json::Unmarshal(job.Variables, decoded)) {
    return errors::Errorf("获取变量错误,{}", err.Text());
  }
  util::json::Value variables = util::json::Value::object();
  for (auto& [name, v] : decoded) variables[name] = std::move(v);
  if (DebugOn()) {
    logger::Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId,
                   util::json::PrintForm(MaskSecrets(variables)));
  }

  Result<std::string> document = util::json::Marshal(variables);
  if (!document.ok()) return document.error();

  const JobScope scope = JobScope::Of(ctx, *document, apiClient);
  if (!scope.project) return errors::Errorf("未找到项目ID");

  util::json::Value config;
  if (Error err = util::json::Unmarshal(configHeader->second, config)) {
    return errors::Errorf("转换配置信息错误,{}", err.Text());
  }
  if (Error err = ConvertVariableInPlace(scope, config)) {
    return errors::Errorf("变量替换错误,{}", err.Text());
  }
  if (DebugOn()) logger::Debugf("处理后的数据: {}", util::json::PrintForm(MaskSecrets(config)));

  std::optional<util::json::Map> output;
  try {
    Result<std::optional<util::json::Map>> r = handler(*scope.project, config);
    if (!r.ok()) return errors::Errorf("处理结果错误,{}", r.error().Text());
    output = std::move(*r);
  } catch (const std::exception& e) {
    // A task callback must not take the worker thread down with it.
    return errors::Errorf("处理结果错误,{}", e.what());
  }
  // Completes with the handler's output alone: writing back every variable the job brought would
  // undo what others wrote to the process since the activation.
  util::json::Value produced = util::json::Value::object();
  if (output && !output->empty()) produced[job.ElementId] = util::json::Value(std::move(*output));

  Result<std::string> completion = util::json::Marshal(produced);
  if (!completion.ok()) return errors::Errorf("创建请求错误,{}", completion.error().Text());
  return completion;
}

namespace {

// Logs why the job failed, fails it at the engine and counts it.
void FailFlow(const Context& ctx, init::zeebe::JobClient& client,
              const init::zeebe::ActivatedJob& job, const Error& err) {
  const std::string message = err.Text();
  logger::Errorf("流程 [{}] {}", job.BpmnProcessId, message);
  if (Error failed = init::zeebe::FailJob(ctx, client, job, message)) {
    logger::Errorf("流程 [{}] 失败请求错误,{}", job.BpmnProcessId, failed.Text());
  }
  metrics::JobFailed(job.Activated);
}

}  // namespace

void Flow(const Context& ctx, init::zeebe::JobClient& client, const init::zeebe::ActivatedJob& job,
          api::Client* apiClient, const Handler& handler) {
  Result<std::string> completion = [&]() -> Result<std::string> {
    try {
      return flowHandler(ctx, job, apiClient, handler);
    } catch (const std::exception& e) {
      return errors::Errorf("{}", e.what());
    }
  }();
  if (!completion.ok()) {
    FailFlow(ctx, client, job, completion.error());
    return;
  }
  // What the answer needs of the job: not its headers and variables.
  init::zeebe::ActivatedJob answered;
  answered.Key = job.Key;
  answered.BpmnProcessId = job.BpmnProcessId;
  answered.Retries = job.Retries;
  answered.Activated = job.Activated;
  client.CompleteJobThen(ctx, job.Key, std::move(*completion),
                         [ctx, &client, job = std::move(answered)](const Error& err) {
                           if (!err) {
                             metrics::JobCompleted(job.Activated);
                             logger::Debugf("执行任务 [{}] 成功", job.BpmnProcessId);
                             return;
                           }
                           FailFlow(ctx, client, job, errors::Errorf("发请求错误,{}", err.Text()));
                         });
}

}  // namespace ostrel::flow
