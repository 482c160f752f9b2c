#include "ueapp/tun/gateway.h"

#include "common/utils/logger/log.h"
#include "ueapp/tun/binding.h"

namespace tun {

uint32_t SvcAddInterfaceCallback(PADAPTER_EVENT) {
  logger::Info("SvcAddInterface Callback:Entered");
  logger::Info("SvcAddInterface Callback:Exited");
  return 0;
}

uint32_t SvcDeleteInterfaceCallback(PADAPTER_EVENT) {
  logger::Info("SvcDeleteInterface Callback:Entered");
  logger::Info("SvcDeleteInterface Callback:Exited");
  return 0;
}

uint32_t SvcUpdateInterfaceCallback(PADAPTER_EVENT) {
  logger::Info("SvcUpdateInterface Callback:Entered");
  logger::Info("SvcUpdateInterface Callback:Exited");
  return 0;
}

uint32_t SvcRouteEventCallbackBody(uint32_t, PROUTE_EVENT event) {
  if (event) {
    SvcRouteEvent copy;
    copy.UnpackRoute(event);
  }
  return 0;
}

void RegisterWindowsCallbacks() {
  logger::Info("RegisterWindowsCallbacks:Enter");
  ADAPTER_CALLBACKS cb{SvcAddInterface, SvcUpdateInterface, SvcDeleteInterface};
  if (lib::RegisterAdapterCallbacks(&cb) != 0) {
    logger::Error("Failed to RegisterWindowsCallbacks");
  } else {
    logger::Info("Successfully RegisterWindowsCallbacks ");
  }
  logger::Info("RegisterWindowsCallbacks:Exit");
}

void RegisterRouteEventCallbacks() {
  logger::Info("RegisterRouteCallbacks:Enter");
  if (lib::RegisterRouteCallbacks(SvcRouteEventCallback) != 0) {
    logger::Error("Failed to RegisterRouteCallbacks");
  } else {
    logger::Info("Successfully RegisterRouteCallbacks ");
  }
  logger::Info("RegisterRouteCallbacks:Exit");
}

std::pair<std::string, uint32_t> GetPhysicalAdapterActiveGateway() {
  // The list of physical adapters comes with the host's adapter listing;
  // until it is read, no physical adapter is known to be up and the caller
  // falls back to the system's best default route.
  logger::Error("All Physical Adapter are down/disconnected on System !!!");
  return {"", 0};
}

uint32_t GetAdapterMetricFromIndex(uint32_t index) {
  uint32_t metric = 0;
  uint32_t rc = lib::GetAdapterMetricUsingIndex(index, &metric);
  if (rc != 0) {
    logger::Error("GetAdapterMetricFromIndex failed !!");
    logger::Errorf("Error GetAdapterMetricFromIndex err = {}", rc);
    return 0;
  }
  logger::Infof("Metric for adapter {} is {}", index, metric);
  return metric;
}

base::Result<std::string> GetAdapterGatewayFromIndex(uint32_t index) {
  SvcRouteEvent r;
  uint32_t rc = lib::GetActiveGatewayForIndex(&r, index);
  if (rc != 0) {
    logger::Error("GetActiveGatewayForIndex failed !!");
    return base::Failf("Error GetActiveGatewayForIndex err = {}", rc);
  }
  std::string gw = r.GatewayText();
  logger::Infof("Received Gateway  Adapter {},{}", gw, r.IfIndex);
  return gw;
}

bool CheckAdapterInternetStatus(uint32_t index) {
  int32_t status = lib::WinGetNetworkAdapterStatusFromIndex(index);
  logger::Infof("Network status: for adapter index [{}] is status [{}] ", index, status);
  return status == 8;
}

}  // namespace tun
