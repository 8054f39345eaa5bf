// The installed server observer; see ServerObserver.h.
#include "net/ServerObserver.h"

namespace tallimo::net {

namespace {
TServerObserver* g_observer = nullptr;
}

TServerObserver* ServerObserver() { return g_observer; }

void SetServerObserver(TServerObserver* observer) { g_observer = observer; }

}  // namespace tallimo::net
