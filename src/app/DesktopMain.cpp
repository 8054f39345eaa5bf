// The Frequent Shopper (Global) Server with its windows.
#include "app/DesktopKit.h"
#include "app/ServerApp.h"

int main(int argc, char** argv) {
  return tallimo::app::RunServer(argc, argv, &tallimo::app::DesktopKit());
}
