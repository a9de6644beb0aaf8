// What every scene of the setup application shares: the service's base URL, the last answer,
// the request procedure and the failure alert, and the values a segue hands over.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/service_client.h"
#include "setup/AppContext.h"
#include "setup/ScreenEnvelope.h"

class QLineEdit;

namespace tg::setup {

class Storyboard;

// The values a segue hands over; only the members set are copied into the destination.
struct Handover {
  std::optional<QString> UUID;
  std::optional<std::int64_t> UserID;
  std::optional<QString> AccessToken;
  std::optional<QString> FirstName;
  std::optional<bool> NewSocialLogin;
  std::optional<QString> SocialAccountType;
  std::optional<QString> FinishMessage;

  bool operator==(const Handover&) const = default;
};

class Screen : public QWidget {
  Q_OBJECT

 public:
  Screen(AppContext& context, Storyboard& storyboard);

  // Fills the scene's texts once its hand-over values are in (the view's load).
  virtual void viewDidLoad() {}
  // The values the segue with this identifier hands over to its destination.
  [[nodiscard]] virtual Handover prepareForSegue(const QString& identifier) const;
  // Takes over the values a segue hands to this scene.
  virtual void receive(const Handover& handover);

  // The service's base URL, to which endpoint paths are appended.
  QString domain;
  // This Mac's hardware UUID, computed by each screen that talks to the service.
  QString UUID;
  // The text of the last answer this screen received.
  const std::string& response2() const { return sender_.lastResponseText(); }

  // Sends the parameters to the endpoint and decodes the answer (see the .cpp for the steps).
  // An answer that cannot be decoded comes back as an envelope without status.
  ScreenEnvelope<AccountPayload> sendScreenRequest(std::string_view endpoint,
                                                   const nlohmann::json& parameters,
                                                   bool stripBrackets = false);
  // Sends the parameters and prints the answer without decoding it (requests whose answer no
  // flow reads). extraHeaders go along unprinted.
  void sendUnreadRequest(std::string_view endpoint, const nlohmann::json& parameters,
                         const tg::HttpHeaders& extraHeaders = {});
  // Shows the localized message as a critical alert on the screen's window; returns at once.
  void showAlert(const QString& message);
  // The window alerts and questions are shown on: the screen's own, else the application's
  // first visible window; null when there is none.
  [[nodiscard]] QWidget* presentingWindow() const;

 public slots:
  // Ends the process at once with exit status 0.
  void ExitBtn();

 protected:
  void print(const std::string& line) const;
  // Prints the line with every password and access token masked.
  void printMasked(const std::string& line) const;
  // Connectivity, printed as "Network is connected" or "no internet".
  [[nodiscard]] bool checkNetwork() const;
  // This Mac's hardware UUID (printed by the common helper).
  [[nodiscard]] QString computeDeviceUUID() const;
  // Opens the service web site's page (the path after the base URL) in the default browser.
  void openWebPage(const QString& path) const;
  void performSegue(const QString& identifier);
  // Asks whether the service knows this Mac; performs the segue when it does not.
  void checkDeviceForRegistration(const QString& segueIdentifier);
  // A light-gray 13-point placeholder in the system font; the typed text and the cursor keep
  // the platform palette's text colour (black in a light window, light in a dark one).
  static void setPlaceholder(QLineEdit* field, const QString& text);
  // Secrets this screen has seen (typed passwords, access tokens), masked wherever printed.
  void rememberSecret(const QString& secret);

  AppContext& context_;
  Storyboard& storyboard_;

 private:
  tg::JSONSender sender_;
  std::vector<std::string> secrets_;
};

}  // namespace tg::setup
