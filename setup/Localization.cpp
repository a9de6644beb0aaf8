#include "setup/Localization.h"

#include <array>

namespace {

struct Row {
  std::string_view key;
  const char* english;
  const char* german;
  const char* chinese;
};

// The finishing text after a device update contains "Please restart" in English: that is what
// leads the end screen's Finish button on to the permissions screen.
constexpr std::array kTexts = {
    // Welcome screen
    Row{"titleLogin", "Welcome to Tallyguard", "Willkommen bei Tallyguard", "歡迎使用 Tallyguard"},
    Row{"buttonGoogle", "Sign in with Google", "Mit Google anmelden", "使用 Google 登入"},
    Row{"buttonFacebook", "Sign in with Facebook", "Mit Facebook anmelden", "使用 Facebook 登入"},
    Row{"buttonApple", "Sign in with Apple", "Mit Apple anmelden", "使用 Apple 登入"},
    Row{"buttonEmail", "Sign in with e-mail", "Mit E-Mail anmelden", "使用電子郵件登入"},
    Row{"buttonNewAccount", "New here? Create an account", "Neu hier? Konto erstellen",
        "第一次使用？建立帳號"},
    Row{"textContinueIf", "By continuing you agree to our",
        "Indem Sie fortfahren, akzeptieren Sie unsere", "繼續即表示您同意我們的"},
    Row{"textAnd", "and", "und", "及"},
    Row{"buttonTermsConditions", "Terms and Conditions", "Nutzungsbedingungen", "使用條款"},
    Row{"buttonPrivacyPolicy", "Privacy Policy", "Datenschutzerklärung", "隱私權政策"},
    Row{"buttonLanguages", "Language", "Sprache", "語言"},
    Row{"buttonExit", "Quit", "Beenden", "結束"},
    Row{"messageNoInternetError",
        "This Mac is not connected to the internet. Please connect it and try again.",
        "Dieser Mac ist nicht mit dem Internet verbunden. Bitte stellen Sie eine Verbindung her "
        "und versuchen Sie es erneut.",
        "這台 Mac 尚未連上網際網路。請連線後再試一次。"},
    Row{"messageNotAllowedtoRegister",
        "This Mac is already connected to a Tallyguard account. Please sign in with that "
        "account instead.",
        "Dieser Mac ist bereits mit einem Tallyguard-Konto verbunden. Bitte melden Sie sich mit "
        "diesem Konto an.",
        "這台 Mac 已連結到一個 Tallyguard 帳號。請改用該帳號登入。"},
    Row{"messageServerError",
        "The Tallyguard service could not handle the request. Please try again later.",
        "Der Tallyguard-Dienst konnte die Anfrage nicht bearbeiten. Bitte versuchen Sie es "
        "später erneut.",
        "Tallyguard 服務無法處理此要求。請稍後再試。"},
    Row{"Please restart Tallyguard for the changes to apply.",
        "Please restart Tallyguard for the changes to apply.",
        "Bitte starten Sie Tallyguard neu, damit die Änderung wirksam wird.",
        "請重新啟動 Tallyguard 以套用變更。"},
    // Language screen
    Row{"titleLanguage", "Choose a language", "Sprache wählen", "選擇語言"},
    Row{"buttonBack", "Back", "Zurück", "返回"},
    // E-mail login
    Row{"titleEmailLogin", "Sign in to your account", "Bei Ihrem Konto anmelden", "登入您的帳號"},
    Row{"buttonCreateAnAccount", "Create an account", "Konto erstellen", "建立帳號"},
    Row{"textOr", "or", "oder", "或"},
    Row{"buttonLogin", "Sign in", "Anmelden", "登入"},
    Row{"buttonLoggingIn", "Signing in…", "Anmeldung läuft …", "正在登入…"},
    Row{"buttonForgotPW", "Forgot your password?", "Passwort vergessen?", "忘記密碼？"},
    Row{"inputEmail", "E-mail address", "E-Mail-Adresse", "電子郵件地址"},
    Row{"inputPassword", "Password", "Passwort", "密碼"},
    Row{"messageUserPasswordEmpty", "Please enter your e-mail address and your password.",
        "Bitte geben Sie Ihre E-Mail-Adresse und Ihr Passwort ein.",
        "請輸入您的電子郵件地址及密碼。"},
    Row{"messageUserPasswordError", "The e-mail address or the password is not correct.",
        "E-Mail-Adresse oder Passwort ist nicht korrekt.", "電子郵件地址或密碼不正確。"},
    Row{"messageNotAllowedtoLogin",
        "This account may not be used to connect this Mac. Please use a parent account.",
        "Mit diesem Konto kann dieser Mac nicht verbunden werden. Bitte verwenden Sie ein "
        "Elternkonto.",
        "此帳號無法用來連結這台 Mac。請使用家長帳號。"},
    Row{"messageTooManyDevices",
        "Your account already has the most devices it can have. Remove a device on the "
        "Tallyguard web site first.",
        "Ihr Konto hat bereits die größtmögliche Zahl von Geräten. Entfernen Sie zuerst ein "
        "Gerät auf der Tallyguard-Website.",
        "您的帳號已達裝置數量上限。請先在 Tallyguard 網站上移除一台裝置。"},
    Row{"messageServerConnectionError",
        "Tallyguard could not reach its service. Please check the connection and try again.",
        "Tallyguard konnte seinen Dienst nicht erreichen. Bitte prüfen Sie die Verbindung und "
        "versuchen Sie es erneut.",
        "Tallyguard 無法連線到服務。請檢查網路連線後再試一次。"},
    // Social login
    Row{"buttonContinue", "Continue", "Weiter", "繼續"},
    Row{"messageSocialLogin1", "Enter the e-mail address of your",
        "Geben Sie die E-Mail-Adresse Ihres Kontos bei", "請輸入您的"},
    Row{"messageSocialLogin2", "account.", "ein.", "帳號的電子郵件地址。"},
    Row{"messageAuthLogin",
        "Please confirm this sign-in on the Tallyguard web site or in the Tallyguard app on "
        "your phone, then press OK.",
        "Bitte bestätigen Sie diese Anmeldung auf der Tallyguard-Website oder in der "
        "Tallyguard-App auf Ihrem Telefon und drücken Sie dann OK.",
        "請在 Tallyguard 網站或手機上的 Tallyguard App 確認此次登入，然後按「好」。"},
    Row{"buttonOkay", "OK", "OK", "好"},
    Row{"buttonCancel", "Cancel", "Abbrechen", "取消"},
    Row{"messageEmailEmpty", "Please enter your e-mail address.",
        "Bitte geben Sie Ihre E-Mail-Adresse ein.", "請輸入您的電子郵件地址。"},
    Row{"messageUnknownSocial",
        "There is no Tallyguard account for this e-mail address. Please check it, or create an "
        "account.",
        "Zu dieser E-Mail-Adresse gibt es kein Tallyguard-Konto. Bitte prüfen Sie die Adresse "
        "oder erstellen Sie ein Konto.",
        "找不到此電子郵件地址的 Tallyguard 帳號。請檢查地址，或建立新帳號。"},
    Row{"messageDatabaseError",
        "The Tallyguard service has a problem with its data. Please try again later.",
        "Der Tallyguard-Dienst hat ein Problem mit seinen Daten. Bitte versuchen Sie es später "
        "erneut.",
        "Tallyguard 服務的資料發生問題。請稍後再試。"},
    Row{"messageUnknownError", "Something went wrong. Please try again.",
        "Etwas ist schiefgelaufen. Bitte versuchen Sie es erneut.", "發生錯誤。請再試一次。"},
    // Registration
    Row{"titleRegister", "Create your account", "Konto erstellen", "建立您的帳號"},
    Row{"buttonCreateAccount", "Create account", "Konto erstellen", "建立帳號"},
    Row{"inputFName", "First name", "Vorname", "名字"},
    Row{"inputLName", "Last name", "Nachname", "姓氏"},
    Row{"inputConfirmPW", "Repeat the password", "Passwort wiederholen", "再次輸入密碼"},
    Row{"messageEmptyError", "Please fill in every field.", "Bitte füllen Sie alle Felder aus.",
        "請填寫所有欄位。"},
    Row{"messagePasswordError", "The two passwords are not the same.",
        "Die beiden Passwörter stimmen nicht überein.", "兩次輸入的密碼不一致。"},
    Row{"messageInvalidEmail", "This e-mail address is not valid.",
        "Diese E-Mail-Adresse ist ungültig.", "此電子郵件地址無效。"},
    Row{"messageRegError",
        "The account could not be created. The e-mail address may already be in use.",
        "Das Konto konnte nicht erstellt werden. Die E-Mail-Adresse wird vielleicht schon "
        "verwendet.",
        "無法建立帳號。此電子郵件地址可能已被使用。"},
    // Device setup
    Row{"titleSetup", "Set up this Mac", "Diesen Mac einrichten", "設定這台 Mac"},
    Row{"textChildName", "Your child's name", "Name Ihres Kindes", "孩子的名字"},
    Row{"textDeviceName", "A name for this Mac", "Name für diesen Mac", "這台 Mac 的名稱"},
    Row{"inputDevice", "for example Anna's MacBook", "zum Beispiel Annas MacBook",
        "例如：小美的 MacBook"},
    Row{"inputChild", "for example Anna", "zum Beispiel Anna", "例如：小美"},
    Row{"buttonContinueSetup", "Setting up…", "Wird eingerichtet …", "正在設定…"},
    Row{"messageMissingDeviceName", "Please enter a name for this Mac.",
        "Bitte geben Sie einen Namen für diesen Mac ein.", "請輸入這台 Mac 的名稱。"},
    Row{"messageMissingChildName", "Please enter your child's name.",
        "Bitte geben Sie den Namen Ihres Kindes ein.", "請輸入孩子的名字。"},
    Row{"textFinishMessageInstall",
        "This Mac is now connected to your account. Quit Tallyguard now: the protection starts "
        "within a minute after that. Please restart the Mac if it has not started after a few "
        "minutes.",
        "Dieser Mac ist jetzt mit Ihrem Konto verbunden. Beenden Sie Tallyguard jetzt: Der Schutz "
        "beginnt eine Minute danach. Falls er nach einigen Minuten nicht begonnen hat, starten "
        "Sie den Mac neu. Erlauben Sie danach unter Systemeinstellungen > Datenschutz & "
        "Sicherheit > Bedienungshilfen den Zugriff für Tallyguard.",
        "這台 Mac 已連結到您的帳號。請立即結束 Tallyguard，保護功能會在一分鐘內啟動。若數分鐘後"
        "仍未啟動，請重新啟動 Mac。之後請在「系統設定 > 隱私權與安全性 > 輔助使用」中允許 "
        "Tallyguard。"},
    Row{"titleFinish", "All done", "Fertig", "完成"},
    Row{"textSuccess", "Thank you for using Tallyguard.", "Danke, dass Sie Tallyguard verwenden.",
        "感謝您使用 Tallyguard。"},
    Row{"buttonFinish", "Finish", "Fertigstellen", "完成"},
    Row{"titlePermissions", "One more step", "Noch ein Schritt", "還有一個步驟"},
    Row{"messagePermissions",
        "After you quit this app, macOS asks whether Tallyguard may control this Mac. Open "
        "System Settings > Privacy & Security > Accessibility and switch Tallyguard on: without "
        "this permission it cannot close blocked web pages.",
        "Nach dem Beenden dieser App fragt macOS, ob Tallyguard diesen Mac steuern darf. Öffnen "
        "Sie Systemeinstellungen > Datenschutz & Sicherheit > Bedienungshilfen und schalten Sie "
        "Tallyguard ein: Ohne diese Erlaubnis kann es gesperrte Webseiten nicht schließen.",
        "結束此 App 後，macOS 會詢問是否允許 Tallyguard 控制這台 Mac。請打開「系統設定 > "
        "隱私權與安全性 > 輔助使用」並開啟 Tallyguard：沒有此權限，它就無法關閉被封鎖的網頁。"},
    // Settings
    Row{"titleSettings", "Settings", "Einstellungen", "設定"},
    Row{"textWelcomeUser", "Welcome back,", "Willkommen zurück,", "歡迎回來，"},
    Row{"buttonRemove", "Remove Tallyguard from this Mac", "Tallyguard von diesem Mac entfernen",
        "從這台 Mac 移除 Tallyguard"},
    Row{"buttonLanguage", "Change the language", "Sprache ändern", "變更語言"},
    Row{"buttonChangeAccount", "Move this Mac to another account",
        "Diesen Mac einem anderen Konto zuordnen", "將這台 Mac 移到其他帳號"},
    Row{"messageRemove",
        "Do you really want to remove Tallyguard from this Mac? Your child's screen time will no "
        "longer be limited.",
        "Möchten Sie Tallyguard wirklich von diesem Mac entfernen? Die Bildschirmzeit Ihres "
        "Kindes wird dann nicht mehr begrenzt.",
        "確定要從這台 Mac 移除 Tallyguard 嗎？孩子的螢幕使用時間將不再受到限制。"},
    Row{"messageChangeAccount",
        "Do you really want to move this Mac to another account? It is removed from this "
        "account now.",
        "Möchten Sie diesen Mac wirklich einem anderen Konto zuordnen? Er wird jetzt aus diesem "
        "Konto entfernt.",
        "確定要將這台 Mac 移到其他帳號嗎？它會立即從目前的帳號中移除。"},
    Row{"buttonYes", "Yes", "Ja", "是"},
    Row{"buttonNo", "No", "Nein", "否"},
    Row{"textFinishMessageRemove",
        "This Mac has been removed from your account. Tallyguard uninstalls itself from this Mac "
        "within a few minutes. You can quit this app now.",
        "Dieser Mac wurde aus Ihrem Konto entfernt. Tallyguard deinstalliert sich innerhalb "
        "weniger Minuten selbst von diesem Mac. Sie können diese App jetzt beenden.",
        "這台 Mac 已從您的帳號中移除。Tallyguard 會在幾分鐘內自動從這台 Mac 解除安裝。您現在可以"
        "結束此 App。"},
    Row{"textFinishMessageAccount",
        "This Mac has been removed from your account, and Tallyguard uninstalls itself within a "
        "few minutes. Then install Tallyguard again and sign in with the other account.",
        "Dieser Mac wurde aus Ihrem Konto entfernt, und Tallyguard deinstalliert sich in wenigen "
        "Minuten selbst. Installieren Sie Tallyguard danach erneut und melden Sie sich mit dem "
        "anderen Konto an.",
        "這台 Mac 已從您的帳號中移除，Tallyguard 會在幾分鐘內自動解除安裝。之後請重新安裝 "
        "Tallyguard，並以另一個帳號登入。"},
};

}  // namespace

Localization::Language Localization::languageOfCode(const QString& code) {
  if (code == QLatin1String("de")) return Language::German;
  if (code == QLatin1String("zh-Hant")) return Language::Chinese;
  return Language::English;
}

QString Localization::textIn(Language language, std::string_view key) {
  for (const Row& row : kTexts) {
    if (row.key != key) continue;
    switch (language) {
      case Language::English:
        return QString::fromUtf8(row.english);
      case Language::German:
        return QString::fromUtf8(row.german);
      case Language::Chinese:
        return QString::fromUtf8(row.chinese);
    }
  }
  return {};
}

QString Localization::text(std::string_view key) const {
  QString found = textIn(language_, key);
  if (found.isEmpty()) return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
  return found;
}

std::vector<std::string_view> Localization::keys() {
  std::vector<std::string_view> all;
  for (const Row& row : kTexts) all.push_back(row.key);
  return all;
}
