#include <memory>

#include "internal/app/bll/mqtt_client.h"
#include "service/flow/flow.h"

// The side of MqttClient that faces the workflow engine: Start opens the job worker, whose handler
// is handleJob; handleJob and dryRun run one job through the job frame (flow::Flow and
// flow::flowHandler). The publish task (mqtt_client.cc) takes only the frame's step errors.
namespace ostrel::app::bll {

std::function<void()> MqttClient::Start(init::zeebe::JobWorkerOptions options) {
  std::shared_ptr<init::zeebe::JobWorker> worker = ZbcClient->NewJobWorker(
      flowTypeName_,
      [this](init::zeebe::JobClient& jobClient, const init::zeebe::ActivatedJob& job) {
        handleJob(jobClient, job);
      },
      std::move(options));
  idle();
  return [worker, pool = pool_, bounds = bounds_] {
    worker->Close();
    // A broker that does not answer holds the stop for at most the largest time-out; the jobs
    // that waited for it then fail.
    bounds->BeginStop();
    worker->AwaitClose();  // no handler runs any more, so none publishes on a closed connection
    pool->DisconnectAll();
  };
}

void MqttClient::handleJob(init::zeebe::JobClient& jobClient,
                           const init::zeebe::ActivatedJob& job) {
  flow::Flow(
      Context::Background(), jobClient, job, APIClient.get(),
      [this, &job](const std::string& project, const util::json::Value& config,
                   const secrets::Values& secrets) {
        return publish(project, config, &job, secrets);
      },
      secrets_);
}

Result<DryRun> MqttClient::dryRun(const init::zeebe::ActivatedJob& job,
                                  std::string_view withoutClient) const {
  std::optional<DryRun> planned;
  Result<std::string> completion = flow::flowHandler(
      Context::Background(), job, APIClient.get(),
      [this, &planned](const std::string& /*project*/, const util::json::Value& config,
                       const secrets::Values& secrets) -> Result<std::optional<util::json::Map>> {
        auto p = plan(config, nullptr, secrets);
        if (!p.ok()) return p.error();
        planned = DryRun{std::move(*p), config, secrets};
        return std::optional<util::json::Map>{};
      },
      secrets_, withoutClient);
  if (!completion.ok()) return completion.error();
  return std::move(*planned);
}

}  // namespace ostrel::app::bll
