// The tasks on a home folder; see HomeTasks.h.
#include "app/HomeTasks.h"

#include <exception>
#include <iostream>

#include "db/DemoHome.h"
#include "dbf/DbfAlias.h"

namespace tallimo::app {

bool IsHomeTask(const TServerOptions& options) { return options.initDemo || options.initHome; }

int RunHomeTask(const TServerOptions& options) {
  dbf::LoadDbfAliases(options.systemDir);  // the alias list of the DBF datasets, as for the server
  if (options.initHome && !options.initDemo) {
    try {
      db::InitEmptyHome(options.home);
    } catch (const std::exception& e) {
      std::cerr << "tallimo: cannot prepare the home " << options.home << ": " << e.what() << std::endl;
      return 1;
    }
    std::cout << "Home ready in " << options.home << std::endl;
    return 0;
  }
  try {
    db::InitDemoHome(options.home);
  } catch (const std::exception& e) {
    std::cerr << "tallimo: cannot prepare the demo home " << options.home << ": " << e.what() << std::endl;
    return 1;
  }
  std::cout << "Demo home prepared in " << options.home << std::endl;
  return 0;
}

}  // namespace tallimo::app
