// See ShopperStartup.h.
#include "shopper/ShopperStartup.h"

#include <memory>

#include "db/DM.h"
#include "shopper/SDM.h"

namespace tallimo::shopper {

namespace {
// Owns the module; SDM only points at it.
std::unique_ptr<TSDM> g_sdm;
}  // namespace

void ShopperEarlyStartup() {
  if (!db::DM) return;
  g_sdm = std::make_unique<TSDM>(db::DM);
  SDM = g_sdm.get();
}

void ShopperRegisterFamilies() {
  // Does nothing when early start-up found no data module.
  if (SDM) RegisterShopperCommands(SDM);
}

void ShopperApplyDataPath() {
  if (SDM) SDM->SetDataPath();
}

void ShopperShutdown() {
  // Cleared first so that SDM never points at a freed module.
  SDM = nullptr;
  g_sdm.reset();
}

}  // namespace tallimo::shopper
