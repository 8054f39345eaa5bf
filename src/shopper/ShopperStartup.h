// The shopper data module's part of start-up and shutdown, called from the program's start-up
// hooks: TSDM created after TDM, the SHOPPER, CLUB and STOCK families, the data folder of its
// DBF datasets, and its end before the data module's.
#pragma once

namespace tallimo::shopper {

// Creates SDM on the data module DM (nothing when there is no DM).
void ShopperEarlyStartup();
// Registers SHOPPER, CLUB and STOCK (needs ShopperEarlyStartup first).
void ShopperRegisterFamilies();
// Points the DBF datasets at DataPath.
void ShopperApplyDataPath();
// Frees SDM; runs before the data module is freed.
void ShopperShutdown();

}  // namespace tallimo::shopper
