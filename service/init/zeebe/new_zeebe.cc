// The service's maker and clean-up of the workflow engine client.
#include "service/config/config.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"

namespace ostrel::zeebe {

Result<std::shared_ptr<Client>> NewZeebe(const config::Zeebe& cfg) {
  auto client = NewClient(ClientOptions{.GatewayAddress = cfg.GatewayAddress,
                                        .UsePlaintextConnection = cfg.UsePlaintextConnection});
  if (!client.ok()) {
    return errors::Errorf("创建流程引擎客户端错误: {}", client.error().Detailed());
  }
  return std::move(client).value();
}

void CloseClient(Client& client) {
  if (Error err = client.Close()) logger::Errorf("zb close error: {}", err.Text());
}

std::function<void()> CleanupFunc(std::shared_ptr<Client> client) {
  return [client = std::move(client)] {
    if (client) CloseClient(*client);
  };
}

}  // namespace ostrel::zeebe
