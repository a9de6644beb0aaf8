#include "service/database.h"

namespace tg::service {

Transaction::~Transaction() {
  if (done_) return;
  try {
    connection_.rollback();
  } catch (const StoreError&) {
    // Nothing more can be done; the database rolls back on its own when the connection ends.
  } catch (const StoreUnavailable&) {
  } catch (const StoreConflict&) {
  }
}

void retryWhileUnavailable(int attempts, const std::function<void()>& attempt,
                           const std::function<void(const std::string& message)>& pause) {
  for (int tried = 1;; ++tried) {
    try {
      attempt();
      return;
    } catch (const StoreUnavailable& unavailable) {
      if (tried >= attempts) throw;
      pause(unavailable.message);
    }
  }
}

}  // namespace tg::service
