// The device API's route table.
#include "agent/api/device_api.h"

#include "agent/api/command_resource.h"
#include "agent/api/info_resource.h"
#include "agent/api/node_signals.h"
#include "agent/api/sign_resource.h"

namespace deviceapi {

Routes routes() {
  static constexpr Route kRoutes[] = {
      {"/info", COAP_CODE_GET, getInfo, Delivery::AtOnce, nullptr},
      {"/cmd", COAP_CODE_POST, execCmd, Delivery::CommandOnWorker, nullptr},
      {"/sync", COAP_CODE_POST, sync, Delivery::WriteOnWorker, prepareSync},
      {"/sign", COAP_CODE_POST, sign, Delivery::AtOnce, nullptr},
      {"/charge-nudge", COAP_CODE_POST, chargeNudge, Delivery::WriteOnWorker, prepareChargeNudge},
  };
  return kRoutes;
}

}  // namespace deviceapi
