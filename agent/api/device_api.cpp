// The device API's route table.
#include "agent/api/device_api.h"

#include "agent/api/command_resource.h"
#include "agent/api/info_resource.h"
#include "agent/api/node_signals.h"
#include "agent/api/sign_resource.h"

namespace deviceapi {

Routes routes() {
  static constexpr Route kRoutes[] = {
      {"/info", kGet, getInfo, Delivery::AtOnce, nullptr},
      {"/cmd", kPost, execCmd, Delivery::CommandOnWorker, nullptr},
      {"/sync", kPost, sync, Delivery::WriteOnWorker, prepareSync},
      {"/sign", kPost, sign, Delivery::AtOnce, nullptr},
      {"/charge-nudge", kPost, chargeNudge, Delivery::WriteOnWorker, prepareChargeNudge},
  };
  return kRoutes;
}

}  // namespace deviceapi
