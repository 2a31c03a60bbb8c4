/*
 * Turns one activated job into a completion or a failure at the engine. RunSteps decodes the job,
 * fills in secrets and then templates, calls the handler and encodes its output. flowHandler owns
 * the set of resolved secret values and lends it to RunSteps, so the values are still at hand to
 * mask the error when a step fails midway. Flow sends the outcome; a completion is answered later
 * through a callback, which can still fail the job.
 */
#include "service/flow/flow.h"

#include <exception>
#include <map>
#include <utility>

#include "service/flow/convert.h"
#include "service/flow/job_scope.h"
#include "service/logger/logger.h"
#include "service/logger/mask.h"
#include "service/metrics/metrics.h"

namespace ostrel::flow {
namespace {

// The debug lines print masked copies of whole documents, so callers ask this first to spare that
// work when debug is off.
bool DebugOn() { return logger::GetLevel() >= logger::kDebug; }

// The steps of flowHandler; resolved gathers the job's secret values as they are filled in.
Result<std::string> RunSteps(const Context& ctx, const init::zeebe::ActivatedJob& job,
                             api::Client* apiClient, const Handler& handler,
                             const secrets::Source& source, std::string_view withoutClient,
                             secrets::Values& resolved) {
  // Header values are strings, so the configuration is JSON text inside JSON, as in
  // {"config":"{\"a\":1}"}, and is decoded a second time further down.
  std::map<std::string, std::string> headers;
  if (Error err = util::json::Unmarshal(job.CustomHeaders, headers)) {
    return StepError(step::kDecodeHeaders, err.Text());
  }
  const auto configHeader = headers.find("config");
  if (configHeader == headers.end()) return StepError(step::kNoConfig);
  if (DebugOn()) {
    logger::Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId,
                   util::json::PrintForm(logger::MaskSecrets(util::json::ToValue(headers))));
  }

  std::map<std::string, util::json::Value> decoded;
  if (Error err = util::json::Unmarshal(job.Variables, decoded)) {
    return StepError(step::kDecodeVariables, err.Text());
  }
  util::json::Value variables = util::json::Value::object();
  for (auto& [name, v] : decoded) variables[name] = std::move(v);
  if (DebugOn()) {
    logger::Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId,
                   util::json::PrintForm(logger::MaskSecrets(variables)));
  }

  Result<std::string> document = util::json::Marshal(variables);
  if (!document.ok()) return document.error();

  // The scope only views the document's text, so document must stay alive and unchanged until the
  // conversion is done.
  JobScope scope = JobScope::Of(ctx, *document, apiClient);
  scope.withoutClient = withoutClient;
  // Nothing is resolved yet; the scope holds a pointer, so it sees the values once
  // secrets::Resolve has added them.
  scope.resolvedSecrets = &resolved;
  // Only an absent project stops the job here; an empty one passes, and FindExtra refuses it if a
  // lookup needs it.
  if (!scope.project) return StepError(step::kNoProject);

  util::json::Value config;
  if (Error err = util::json::Unmarshal(configHeader->second, config)) {
    return StepError(step::kDecodeConfig, err.Text());
  }
  // On the header's own text only: what variables, records and scripts bring in is never a
  // reference, or a variable could publish a secret.
  if (Error err = secrets::Resolve(source, config, resolved)) {
    return StepError(step::kConvert, err.Text());
  }
  if (Error err = ConvertVariableInPlace(scope, config)) {
    return StepError(step::kConvert, err.Text());
  }
  if (DebugOn()) {
    // Masking happens twice: MaskSecrets works on the structured value, then MaskValues replaces
    // the resolved secret values in the printed text.
    logger::Debugf(
        "处理后的数据: {}",
        logger::MaskValues(util::json::PrintForm(logger::MaskSecrets(config)), resolved));
  }

  std::optional<util::json::Map> output;
  try {
    Result<std::optional<util::json::Map>> r = handler(*scope.project, config, resolved);
    if (!r.ok()) return StepError(step::kHandle, r.error().Text());
    output = std::move(*r);
  } catch (const std::exception& e) {
    // A task callback must not take the worker thread down with it.
    return StepError(step::kHandle, e.what());
  }
  // Completes with the handler's output alone: writing back every variable the job brought would
  // undo what others wrote to the process since the activation.
  util::json::Value produced = util::json::Value::object();
  // For an ElementId of "Task_1" this gives {"Task_1":{...}}; without output the completion is {}.
  if (output && !output->empty()) produced[job.ElementId] = util::json::Value(std::move(*output));

  Result<std::string> completion = util::json::Marshal(produced);
  if (!completion.ok()) return StepError(step::kEncodeCompletion, completion.error().Text());
  return completion;
}

}  // namespace

Result<std::string> flowHandler(const Context& ctx, const init::zeebe::ActivatedJob& job,
                                api::Client* apiClient, const Handler& handler,
                                const secrets::Source& secrets, std::string_view withoutClient) {
  secrets::Values resolved;
  Result<std::string> completion = [&]() -> Result<std::string> {
    // Turns an exception from a step outside the handler's own try block into an error, so that
    // its text is masked below like any other. It carries no step prefix.
    try {
      return RunSteps(ctx, job, apiClient, handler, secrets, withoutClient, resolved);
    } catch (const std::exception& e) {
      return errors::Errorf("{}", e.what());
    }
  }();
  if (completion.ok() || resolved.empty()) return completion;
  return errors::Errorf("{}", logger::MaskValues(completion.error().Text(), resolved));
}

namespace {

// Logs why the job failed, fails it at the engine and counts it.
void FailFlow(const Context& ctx, init::zeebe::JobClient& client,
              const init::zeebe::ActivatedJob& job, const Error& err) {
  // The reason is logged before the engine is told, so it is kept even if the fail command is
  // refused. The failure is counted in either case.
  const std::string message = err.Text();
  logger::Errorf("流程 [{}] {}", job.BpmnProcessId, message);
  if (Error failed = init::zeebe::FailJob(ctx, client, job, message)) {
    logger::Errorf("流程 [{}] {}{}", job.BpmnProcessId, step::kFailCommand, failed.Text());
  }
  metrics::JobFailed(job.Activated);
}

}  // namespace

void Flow(const Context& ctx, init::zeebe::JobClient& client, const init::zeebe::ActivatedJob& job,
          api::Client* apiClient, const Handler& handler, const secrets::Source& secrets) {
  Result<std::string> completion = flowHandler(ctx, job, apiClient, handler, secrets);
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
  // The callback may run after Flow has returned, when the caller's job may be gone, so it owns
  // copies of ctx and of the reduced job. Success is counted only once the engine has accepted the
  // completion; a refusal takes the same path as any other failure.
  client.CompleteJobThen(ctx, job.Key, std::move(*completion),
                         [ctx, &client, job = std::move(answered)](const Error& err) {
                           if (!err) {
                             metrics::JobCompleted(job.Activated);
                             logger::Debugf("执行任务 [{}] 成功", job.BpmnProcessId);
                             return;
                           }
                           FailFlow(ctx, client, job, StepError(step::kComplete, err.Text()));
                         });
}

}  // namespace ostrel::flow
