// The Frequent Shopper (Global) Server.
#include "app/ServerApp.h"

int main(int argc, char** argv) { return tallimo::app::RunServer(argc, argv); }
