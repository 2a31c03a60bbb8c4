// The job frame shared by the platform's job workers: decode a job's headers and variables,
// convert its task configuration (header "config"), hand it to a task callback, then complete the
// job or fail it with the error text.
//
// Thread-safety: keeps no state between jobs; several jobs may run through Flow side by side.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/result.h"
#include "service/flow/job_scope.h"
#include "service/init/zeebe/zeebe.h"
#include "service/secrets/secrets.h"
#include "service/util/context/context.h"
#include "service/util/json/json.h"

namespace ostrel::api {
class Client;
}  // namespace ostrel::api

namespace ostrel::flow {

// A failed job's message names the step that failed, then the error beneath it, so that an
// operator reads the whole chain in the engine. The prefixes are that contract: their texts never
// change. Each holds its separator; the two that stand alone have nothing beneath them.
namespace step {
// The frame (Flow), in the order its steps run.
inline constexpr std::string_view kDecodeHeaders = "获取header错误,";   // custom headers
inline constexpr std::string_view kNoConfig = "未找到配置字段";         // no "config" header
inline constexpr std::string_view kDecodeVariables = "获取变量错误,";   // job variables
inline constexpr std::string_view kNoProject = "未找到项目ID";          // no "#project"
inline constexpr std::string_view kDecodeConfig = "转换配置信息错误,";  // "config" as JSON
inline constexpr std::string_view kConvert = "变量替换错误,";           // templates
inline constexpr std::string_view kHandle = "处理结果错误,";            // the task callback
inline constexpr std::string_view kEncodeCompletion = "创建请求错误,";  // output as JSON
inline constexpr std::string_view kComplete = "发请求错误,";            // refused completion
inline constexpr std::string_view kFailCommand = "失败请求错误,";       // log only: FailJob
// The publish task (MqttClient::publish), beneath kHandle.
inline constexpr std::string_view kReadTask = "转换格式错误: ";         // task record
inline constexpr std::string_view kConnect = "初始化消息队列客户端: ";  // broker connection
inline constexpr std::string_view kPublish = "发送数据请求错误: ";      // the publication
}  // namespace step

// The error of a step: its prefix, then the text beneath.
inline Error StepError(std::string_view prefix, std::string_view beneath = {}) {
  return errors::Errorf("{}{}", prefix, beneath);
}

// The task callback: given the project id, the converted task configuration and the secret
// values its references resolved to (to be masked in what the callback writes), returns an
// output map or an error. The job is completed with the output under the job's ElementId, and
// with no variables at all when the output is absent or empty.
using Handler = std::function<Result<std::optional<util::json::Map>>(
    const std::string& project, const util::json::Value& config, const secrets::Values& secrets)>;

// Handles one job; never fails: any error fails the job at the engine and is logged. With
// secrets configured, the {{secrets.NAME}} references in the "config" header are filled in
// before any other template, and their values are masked in the job's debug lines and failure. The
// completion goes through client.CompleteJobThen, so the job may still be completing (and, if the
// gateway refuses it, be failed) after Flow has returned; client must outlive that.
void Flow(const Context& ctx, init::zeebe::JobClient& client, const init::zeebe::ActivatedJob& job,
          api::Client* apiClient, const Handler& handler, const secrets::Source& secrets = {});

// The steps of Flow before the completion: the variables to complete the job with (a JSON object
// text), or the first error, with the job's secret values and the passwords written in URLs
// masked. Without an apiClient, platform lookups fail with withoutClient as their reason.
Result<std::string> flowHandler(const Context& ctx, const init::zeebe::ActivatedJob& job,
                                api::Client* apiClient, const Handler& handler,
                                const secrets::Source& secrets = {},
                                std::string_view withoutClient = kNoApiClient);

}  // namespace ostrel::flow
