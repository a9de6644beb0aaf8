// The pages that the links of the e-mails open, without a login: the token in the path is the
// proof. A decision link shows the request and one button that confirms it; only that POST
// decides (mail scanners open links, a GET never changes anything), once per e-mail and only
// while the request is open. An unsubscribe link shows one button; its POST (also the one-click
// POST of a mail client, RFC 8058) turns that kind of e-mail off for the account.
#pragma once

#include <string>
#include <string_view>

#include "service/replies.h"
#include "service/service_core.h"

namespace tg::service {

class MailPages {
 public:
  explicit MailPages(ServiceCore& core) : core_(core) {}

  // A GET or POST of a path under /mail/.
  Reply handle(std::string_view method, std::string_view path);

 private:
  Reply decide(bool post, std::string_view token, std::string_view choice);
  Reply unsubscribe(bool post, std::string_view token);

  ServiceCore& core_;
};

}  // namespace tg::service
