#include "setup/Screen.h"
#include "setup/ScreenWidgets.h"

#include <QApplication>
#include <QLineEdit>
#include <QPalette>
#include <sstream>

#include "common/endpoints.h"
#include "setup/MessageBox.h"
#include "setup/Storyboard.h"

namespace tg::setup {

Screen::Screen(AppContext& context, Storyboard& storyboard)
    : domain(QString::fromStdString(context.system.settings.serviceBaseURL)),
      context_(context),
      storyboard_(storyboard),
      sender_(context.system.console, context.system.http) {}

Handover Screen::prepareForSegue(const QString&) const {
  return {};
}

void Screen::receive(const Handover&) {}

void Screen::print(const std::string& line) const {
  context_.system.console.print(line);
}

void Screen::printMasked(const std::string& line) const {
  context_.system.console.print(maskSecrets(line, secrets_));
}

void Screen::rememberSecret(const QString& secret) {
  if (!secret.isEmpty()) secrets_.push_back(secret.toStdString());
}

bool Screen::checkNetwork() const {
  const bool reachable = context_.system.desktop.isNetworkReachable();
  print(reachable ? "Network is connected" : "no internet");
  return reachable;
}

QString Screen::computeDeviceUUID() const {
  return QString::fromStdString(tg::deviceUUID(context_.system.console, context_.system.commands));
}

void Screen::openWebPage(const QString& path) const {
  // The page address goes to the opener as one argument, never through a shell.
  (void)context_.system.commands.runProgram("open", {(domain + path).toStdString()});
}

void Screen::performSegue(const QString& identifier) {
  storyboard_.perform(identifier, *this);
}

void Screen::ExitBtn() {
  context_.exitProcess(0);
}

QWidget* Screen::presentingWindow() const {
  QWidget* own = window();
  if (own != nullptr && own != this && own->isVisible()) return own;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && !w->inherits("QMessageBox")) {
      return w;
    }
  }
  return nullptr;
}

void Screen::showAlert(const QString& message) {
  context_.messageBox.present(presentingWindow(), {message, MessageBox::Style::Critical, {}},
                              nullptr);
}

ScreenEnvelope<AccountPayload> Screen::sendScreenRequest(std::string_view endpoint,
                                                         const nlohmann::json& parameters,
                                                         bool stripBrackets) {
  const std::string url =
      (domain + QString::fromUtf8(endpoint.data(), static_cast<qsizetype>(endpoint.size())))
          .toStdString();
  for (const char* key : {"password", "accessToken"}) {
    if (parameters.contains(key) && parameters[key].is_string()) {
      rememberSecret(QString::fromStdString(parameters[key].get<std::string>()));
    }
  }
  printMasked(maskedParameters(parameters));
  std::string answer = sender_.postJSON(url, parameters);
  printMasked(answer);
  if (stripBrackets) {
    std::erase(answer, ']');
    std::erase(answer, '[');
  }
  std::optional<ScreenEnvelope<AccountPayload>> decoded = decodeScreenEnvelope(answer);
  if (decoded && decoded->data && decoded->data->accessToken) {
    rememberSecret(QString::fromStdString(*decoded->data->accessToken));
  }
  print("unedited server response");
  for (const std::string& line : dumpEnvelope(decoded)) printMasked(line);
  if (!decoded) {
    print("The answer could not be decoded.");
    return {};
  }
  return *decoded;
}

void Screen::sendUnreadRequest(std::string_view endpoint, const nlohmann::json& parameters,
                               const tg::HttpHeaders& extraHeaders) {
  const std::string url =
      (domain + QString::fromUtf8(endpoint.data(), static_cast<qsizetype>(endpoint.size())))
          .toStdString();
  printMasked(maskedParameters(parameters));
  printMasked(sender_.postJSON(url, parameters, extraHeaders));
}

void Screen::checkDeviceForRegistration(const QString& segueIdentifier) {
  if (!checkNetwork()) {
    showAlert(qtTrId("messageNoInternetError"));
    return;
  }
  UUID = computeDeviceUUID();
  const auto envelope =
      sendScreenRequest(tg::endpoints::kDeviceInfo, {{"uuid", UUID.toStdString()}}, true);
  if (!envelope.status) {
    showAlert(qtTrId("messageServerError"));
  } else if (*envelope.status == "failure") {
    if (envelope.errorMessage == std::optional<std::string>("not registered")) {
      performSegue(segueIdentifier);
    }
  } else if (*envelope.status == "success") {
    showAlert(qtTrId("messageNotAllowedtoRegister"));
  } else {
    showAlert(qtTrId("messageServerError"));
  }
}

void Screen::setPlaceholder(QLineEdit* field, const QString& text) {
  field->setPlaceholderText(text);
  QPalette palette = field->palette();
  palette.setColor(QPalette::PlaceholderText, QColor(Qt::lightGray).darker(115));
  field->setPalette(palette);
  QFont font = field->font();
  font.setPointSize(kSystemFontPoints);
  field->setFont(font);
}

}  // namespace tg::setup
