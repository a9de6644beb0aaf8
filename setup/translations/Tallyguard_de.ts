<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name></name>
    <message id="titleLogin">
        <source>Welcome to Tallyguard</source>
        <translation>Willkommen bei Tallyguard</translation>
    </message>
    <message id="buttonGoogle">
        <source>Sign in with Google</source>
        <translation>Mit Google anmelden</translation>
    </message>
    <message id="buttonFacebook">
        <source>Sign in with Facebook</source>
        <translation>Mit Facebook anmelden</translation>
    </message>
    <message id="buttonApple">
        <source>Sign in with Apple</source>
        <translation>Mit Apple anmelden</translation>
    </message>
    <message id="buttonEmail">
        <source>Sign in with e-mail</source>
        <translation>Mit E-Mail anmelden</translation>
    </message>
    <message id="buttonNewAccount">
        <source>New here? Create an account</source>
        <translation>Neu hier? Konto erstellen</translation>
    </message>
    <message id="textContinueIf">
        <source>By continuing you agree to our</source>
        <translation>Indem Sie fortfahren, akzeptieren Sie unsere</translation>
    </message>
    <message id="textAnd">
        <source>and</source>
        <translation>und</translation>
    </message>
    <message id="buttonTermsConditions">
        <source>Terms and Conditions</source>
        <translation>Nutzungsbedingungen</translation>
    </message>
    <message id="buttonPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>Datenschutzerklärung</translation>
    </message>
    <message id="buttonLanguages">
        <source>Language</source>
        <translation>Sprache</translation>
    </message>
    <message id="buttonExit">
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message id="messageNoInternetError">
        <source>This Mac is not connected to the internet. Please connect it and try again.</source>
        <translation>Dieser Mac ist nicht mit dem Internet verbunden. Bitte stellen Sie eine Verbindung her und versuchen Sie es erneut.</translation>
    </message>
    <message id="messageNotAllowedtoRegister">
        <source>This Mac is already connected to a Tallyguard account. Please sign in with that account instead.</source>
        <translation>Dieser Mac ist bereits mit einem Tallyguard-Konto verbunden. Bitte melden Sie sich mit diesem Konto an.</translation>
    </message>
    <message id="messageServerError">
        <source>The Tallyguard service could not handle the request. Please try again later.</source>
        <translation>Der Tallyguard-Dienst konnte die Anfrage nicht bearbeiten. Bitte versuchen Sie es später erneut.</translation>
    </message>
    <message id="Please restart Tallyguard for the changes to apply.">
        <source>Please restart Tallyguard for the changes to apply.</source>
        <translation>Bitte starten Sie Tallyguard neu, damit die Änderung wirksam wird.</translation>
    </message>
    <message id="titleLanguage">
        <source>Choose a language</source>
        <translation>Sprache wählen</translation>
    </message>
    <message id="buttonBack">
        <source>Back</source>
        <translation>Zurück</translation>
    </message>
    <message id="titleEmailLogin">
        <source>Sign in to your account</source>
        <translation>Bei Ihrem Konto anmelden</translation>
    </message>
    <message id="buttonCreateAnAccount">
        <source>Create an account</source>
        <translation>Konto erstellen</translation>
    </message>
    <message id="textOr">
        <source>or</source>
        <translation>oder</translation>
    </message>
    <message id="buttonLogin">
        <source>Sign in</source>
        <translation>Anmelden</translation>
    </message>
    <message id="buttonLoggingIn">
        <source>Signing in…</source>
        <translation>Anmeldung läuft …</translation>
    </message>
    <message id="buttonForgotPW">
        <source>Forgot your password?</source>
        <translation>Passwort vergessen?</translation>
    </message>
    <message id="inputEmail">
        <source>E-mail address</source>
        <translation>E-Mail-Adresse</translation>
    </message>
    <message id="inputPassword">
        <source>Password</source>
        <translation>Passwort</translation>
    </message>
    <message id="messageUserPasswordEmpty">
        <source>Please enter your e-mail address and your password.</source>
        <translation>Bitte geben Sie Ihre E-Mail-Adresse und Ihr Passwort ein.</translation>
    </message>
    <message id="messageUserPasswordError">
        <source>The e-mail address or the password is not correct.</source>
        <translation>E-Mail-Adresse oder Passwort ist nicht korrekt.</translation>
    </message>
    <message id="messageNotAllowedtoLogin">
        <source>This account may not be used to connect this Mac. Please use a parent account.</source>
        <translation>Mit diesem Konto kann dieser Mac nicht verbunden werden. Bitte verwenden Sie ein Elternkonto.</translation>
    </message>
    <message id="messageTooManyDevices">
        <source>Your account already has the most devices it can have. Remove a device on the Tallyguard web site first.</source>
        <translation>Ihr Konto hat bereits die größtmögliche Zahl von Geräten. Entfernen Sie zuerst ein Gerät auf der Tallyguard-Website.</translation>
    </message>
    <message id="messageServerConnectionError">
        <source>Tallyguard could not reach its service. Please check the connection and try again.</source>
        <translation>Tallyguard konnte seinen Dienst nicht erreichen. Bitte prüfen Sie die Verbindung und versuchen Sie es erneut.</translation>
    </message>
    <message id="buttonContinue">
        <source>Continue</source>
        <translation>Weiter</translation>
    </message>
    <message id="messageSocialLogin1">
        <source>Enter the e-mail address of your</source>
        <translation>Geben Sie die E-Mail-Adresse Ihres Kontos bei</translation>
    </message>
    <message id="messageSocialLogin2">
        <source>account.</source>
        <translation>ein.</translation>
    </message>
    <message id="messageAuthLogin">
        <source>Please confirm this sign-in on the Tallyguard web site or in the Tallyguard app on your phone, then press OK.</source>
        <translation>Bitte bestätigen Sie diese Anmeldung auf der Tallyguard-Website oder in der Tallyguard-App auf Ihrem Telefon und drücken Sie dann OK.</translation>
    </message>
    <message id="buttonOkay">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="buttonCancel">
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message id="messageEmailEmpty">
        <source>Please enter your e-mail address.</source>
        <translation>Bitte geben Sie Ihre E-Mail-Adresse ein.</translation>
    </message>
    <message id="messageUnknownSocial">
        <source>There is no Tallyguard account for this e-mail address. Please check it, or create an account.</source>
        <translation>Zu dieser E-Mail-Adresse gibt es kein Tallyguard-Konto. Bitte prüfen Sie die Adresse oder erstellen Sie ein Konto.</translation>
    </message>
    <message id="messageDatabaseError">
        <source>The Tallyguard service has a problem with its data. Please try again later.</source>
        <translation>Der Tallyguard-Dienst hat ein Problem mit seinen Daten. Bitte versuchen Sie es später erneut.</translation>
    </message>
    <message id="messageUnknownError">
        <source>Something went wrong. Please try again.</source>
        <translation>Etwas ist schiefgelaufen. Bitte versuchen Sie es erneut.</translation>
    </message>
    <message id="titleRegister">
        <source>Create your account</source>
        <translation>Konto erstellen</translation>
    </message>
    <message id="buttonCreateAccount">
        <source>Create account</source>
        <translation>Konto erstellen</translation>
    </message>
    <message id="inputFName">
        <source>First name</source>
        <translation>Vorname</translation>
    </message>
    <message id="inputLName">
        <source>Last name</source>
        <translation>Nachname</translation>
    </message>
    <message id="inputConfirmPW">
        <source>Repeat the password</source>
        <translation>Passwort wiederholen</translation>
    </message>
    <message id="messageEmptyError">
        <source>Please fill in every field.</source>
        <translation>Bitte füllen Sie alle Felder aus.</translation>
    </message>
    <message id="messagePasswordError">
        <source>The two passwords are not the same.</source>
        <translation>Die beiden Passwörter stimmen nicht überein.</translation>
    </message>
    <message id="messageInvalidEmail">
        <source>This e-mail address is not valid.</source>
        <translation>Diese E-Mail-Adresse ist ungültig.</translation>
    </message>
    <message id="messageRegError">
        <source>The account could not be created. The e-mail address may already be in use.</source>
        <translation>Das Konto konnte nicht erstellt werden. Die E-Mail-Adresse wird vielleicht schon verwendet.</translation>
    </message>
    <message id="titleSetup">
        <source>Set up this Mac</source>
        <translation>Diesen Mac einrichten</translation>
    </message>
    <message id="textChildName">
        <source>Your child&#x27;s name</source>
        <translation>Name Ihres Kindes</translation>
    </message>
    <message id="textDeviceName">
        <source>A name for this Mac</source>
        <translation>Name für diesen Mac</translation>
    </message>
    <message id="inputDevice">
        <source>for example Anna&#x27;s MacBook</source>
        <translation>zum Beispiel Annas MacBook</translation>
    </message>
    <message id="inputChild">
        <source>for example Anna</source>
        <translation>zum Beispiel Anna</translation>
    </message>
    <message id="buttonContinueSetup">
        <source>Setting up…</source>
        <translation>Wird eingerichtet …</translation>
    </message>
    <message id="messageMissingDeviceName">
        <source>Please enter a name for this Mac.</source>
        <translation>Bitte geben Sie einen Namen für diesen Mac ein.</translation>
    </message>
    <message id="messageMissingChildName">
        <source>Please enter your child&#x27;s name.</source>
        <translation>Bitte geben Sie den Namen Ihres Kindes ein.</translation>
    </message>
    <message id="textFinishMessageInstall">
        <source>This Mac is now connected to your account. Click Finish: the next screen shows the one permission Tallyguard needs. The protection starts within a minute after you quit Tallyguard. Please restart the Mac if it has not started after a few minutes.</source>
        <translation>Dieser Mac ist jetzt mit Ihrem Konto verbunden. Klicken Sie auf „Fertigstellen“: Der nächste Schritt zeigt die eine Erlaubnis, die Tallyguard braucht. Der Schutz beginnt eine Minute, nachdem Sie Tallyguard beendet haben. Bitte starten Sie den Mac neu, falls er nach einigen Minuten nicht begonnen hat.</translation>
    </message>
    <message id="titleFinish">
        <source>All done</source>
        <translation>Fertig</translation>
    </message>
    <message id="textSuccess">
        <source>Thank you for using Tallyguard.</source>
        <translation>Danke, dass Sie Tallyguard verwenden.</translation>
    </message>
    <message id="buttonFinish">
        <source>Finish</source>
        <translation>Fertigstellen</translation>
    </message>
    <message id="titlePermissions">
        <source>One more step</source>
        <translation>Noch ein Schritt</translation>
    </message>
    <message id="messagePermissions">
        <source>After you quit Tallyguard, the Mac shows the message “Permission missing. Please manually enable sh in the Accessibility tab.” Click “Open Settings”: in System Settings &gt; Privacy &amp; Security &gt; Accessibility, switch on the entry “sh”. Without it, Tallyguard cannot close blocked web pages.</source>
        <translation>Nachdem Sie Tallyguard beendet haben, zeigt der Mac die englische Meldung „Permission missing. Please manually enable sh in the Accessibility tab.“ Klicken Sie dort auf „Open Settings“ und schalten Sie unter Systemeinstellungen &gt; Datenschutz &amp; Sicherheit &gt; Bedienungshilfen den Eintrag „sh“ ein. Ohne ihn kann Tallyguard gesperrte Webseiten nicht schließen.</translation>
    </message>
    <message id="titleSettings">
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message id="textWelcomeUser">
        <source>Welcome back,</source>
        <translation>Willkommen zurück,</translation>
    </message>
    <message id="buttonRemove">
        <source>Remove Tallyguard from this Mac</source>
        <translation>Tallyguard von diesem Mac entfernen</translation>
    </message>
    <message id="buttonLanguage">
        <source>Change the language</source>
        <translation>Sprache ändern</translation>
    </message>
    <message id="buttonChangeAccount">
        <source>Move this Mac to another account</source>
        <translation>Diesen Mac einem anderen Konto zuordnen</translation>
    </message>
    <message id="messageRemove">
        <source>Do you really want to remove Tallyguard from this Mac? Your child&#x27;s screen time will no longer be limited.</source>
        <translation>Möchten Sie Tallyguard wirklich von diesem Mac entfernen? Die Bildschirmzeit Ihres Kindes wird dann nicht mehr begrenzt.</translation>
    </message>
    <message id="messageChangeAccount">
        <source>Do you really want to move this Mac to another account? It is removed from this account now.</source>
        <translation>Möchten Sie diesen Mac wirklich einem anderen Konto zuordnen? Er wird jetzt aus diesem Konto entfernt.</translation>
    </message>
    <message id="buttonYes">
        <source>Yes</source>
        <translation>Ja</translation>
    </message>
    <message id="buttonNo">
        <source>No</source>
        <translation>Nein</translation>
    </message>
    <message id="textFinishMessageRemove">
        <source>This Mac has been removed from your account. Tallyguard uninstalls itself from this Mac within a few minutes. You can quit this app now.</source>
        <translation>Dieser Mac wurde aus Ihrem Konto entfernt. Tallyguard deinstalliert sich innerhalb weniger Minuten selbst von diesem Mac. Sie können diese App jetzt beenden.</translation>
    </message>
    <message id="textFinishMessageAccount">
        <source>This Mac has been removed from your account, and Tallyguard uninstalls itself within a few minutes. Then install Tallyguard again and sign in with the other account.</source>
        <translation>Dieser Mac wurde aus Ihrem Konto entfernt, und Tallyguard deinstalliert sich in wenigen Minuten selbst. Installieren Sie Tallyguard danach erneut und melden Sie sich mit dem anderen Konto an.</translation>
    </message>
    <message id="messageProfile">
        <source>To keep blocks in every browser (Chrome, Edge, Brave, Safari), approve Tallyguard’s browser protection: click “Open browser protection”, then open System Settings &gt; Privacy &amp; Security &gt; Profiles, double-click “Tallyguard Protection” and click “Install”. An administrator’s password is needed.</source>
        <translation>Damit die Sperren in jedem Browser (Chrome, Edge, Brave, Safari) gelten, genehmigen Sie den Browserschutz von Tallyguard: Klicken Sie auf „Browserschutz öffnen“, öffnen Sie dann Systemeinstellungen &gt; Datenschutz &amp; Sicherheit &gt; Profile, doppelklicken Sie auf „Tallyguard Protection“ und klicken Sie auf „Installieren“. Dafür ist das Passwort eines Administrators nötig.</translation>
    </message>
    <message id="buttonOpenProfile">
        <source>Open browser protection</source>
        <translation>Browserschutz öffnen</translation>
    </message>
</context>
</TS>
