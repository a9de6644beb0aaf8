<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="titleLogin">
        <source>Welcome to Tallyguard</source>
        <translation>Welcome to Tallyguard</translation>
    </message>
    <message id="buttonGoogle">
        <source>Sign in with Google</source>
        <translation>Sign in with Google</translation>
    </message>
    <message id="buttonFacebook">
        <source>Sign in with Facebook</source>
        <translation>Sign in with Facebook</translation>
    </message>
    <message id="buttonApple">
        <source>Sign in with Apple</source>
        <translation>Sign in with Apple</translation>
    </message>
    <message id="buttonEmail">
        <source>Sign in with e-mail</source>
        <translation>Sign in with e-mail</translation>
    </message>
    <message id="buttonNewAccount">
        <source>New here? Create an account</source>
        <translation>New here? Create an account</translation>
    </message>
    <message id="textContinueIf">
        <source>By continuing you agree to our</source>
        <translation>By continuing you agree to our</translation>
    </message>
    <message id="textAnd">
        <source>and</source>
        <translation>and</translation>
    </message>
    <message id="buttonTermsConditions">
        <source>Terms and Conditions</source>
        <translation>Terms and Conditions</translation>
    </message>
    <message id="buttonPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>Privacy Policy</translation>
    </message>
    <message id="buttonLanguages">
        <source>Language</source>
        <translation>Language</translation>
    </message>
    <message id="buttonExit">
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message id="messageNoInternetError">
        <source>This Mac is not connected to the internet. Please connect it and try again.</source>
        <translation>This Mac is not connected to the internet. Please connect it and try again.</translation>
    </message>
    <message id="messageNotAllowedtoRegister">
        <source>This Mac is already connected to a Tallyguard account. Please sign in with that account instead.</source>
        <translation>This Mac is already connected to a Tallyguard account. Please sign in with that account instead.</translation>
    </message>
    <message id="messageServerError">
        <source>The Tallyguard service could not handle the request. Please try again later.</source>
        <translation>The Tallyguard service could not handle the request. Please try again later.</translation>
    </message>
    <message id="Please restart Tallyguard for the changes to apply.">
        <source>Please restart Tallyguard for the changes to apply.</source>
        <translation>Please restart Tallyguard for the changes to apply.</translation>
    </message>
    <message id="titleLanguage">
        <source>Choose a language</source>
        <translation>Choose a language</translation>
    </message>
    <message id="buttonBack">
        <source>Back</source>
        <translation>Back</translation>
    </message>
    <message id="titleEmailLogin">
        <source>Sign in to your account</source>
        <translation>Sign in to your account</translation>
    </message>
    <message id="buttonCreateAnAccount">
        <source>Create an account</source>
        <translation>Create an account</translation>
    </message>
    <message id="textOr">
        <source>or</source>
        <translation>or</translation>
    </message>
    <message id="buttonLogin">
        <source>Sign in</source>
        <translation>Sign in</translation>
    </message>
    <message id="buttonLoggingIn">
        <source>Signing in…</source>
        <translation>Signing in…</translation>
    </message>
    <message id="buttonForgotPW">
        <source>Forgot your password?</source>
        <translation>Forgot your password?</translation>
    </message>
    <message id="inputEmail">
        <source>E-mail address</source>
        <translation>E-mail address</translation>
    </message>
    <message id="inputPassword">
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message id="messageUserPasswordEmpty">
        <source>Please enter your e-mail address and your password.</source>
        <translation>Please enter your e-mail address and your password.</translation>
    </message>
    <message id="messageUserPasswordError">
        <source>The e-mail address or the password is not correct.</source>
        <translation>The e-mail address or the password is not correct.</translation>
    </message>
    <message id="messageNotAllowedtoLogin">
        <source>This account may not be used to connect this Mac. Please use a parent account.</source>
        <translation>This account may not be used to connect this Mac. Please use a parent account.</translation>
    </message>
    <message id="messageTooManyDevices">
        <source>Your account already has the most devices it can have. Remove a device on the Tallyguard web site first.</source>
        <translation>Your account already has the most devices it can have. Remove a device on the Tallyguard web site first.</translation>
    </message>
    <message id="messageServerConnectionError">
        <source>Tallyguard could not reach its service. Please check the connection and try again.</source>
        <translation>Tallyguard could not reach its service. Please check the connection and try again.</translation>
    </message>
    <message id="buttonContinue">
        <source>Continue</source>
        <translation>Continue</translation>
    </message>
    <message id="messageSocialLogin1">
        <source>Enter the e-mail address of your</source>
        <translation>Enter the e-mail address of your</translation>
    </message>
    <message id="messageSocialLogin2">
        <source>account.</source>
        <translation>account.</translation>
    </message>
    <message id="messageAuthLogin">
        <source>Please confirm this sign-in on the Tallyguard web site or in the Tallyguard app on your phone, then press OK.</source>
        <translation>Please confirm this sign-in on the Tallyguard web site or in the Tallyguard app on your phone, then press OK.</translation>
    </message>
    <message id="buttonOkay">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="buttonCancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="messageEmailEmpty">
        <source>Please enter your e-mail address.</source>
        <translation>Please enter your e-mail address.</translation>
    </message>
    <message id="messageUnknownSocial">
        <source>There is no Tallyguard account for this e-mail address. Please check it, or create an account.</source>
        <translation>There is no Tallyguard account for this e-mail address. Please check it, or create an account.</translation>
    </message>
    <message id="messageDatabaseError">
        <source>The Tallyguard service has a problem with its data. Please try again later.</source>
        <translation>The Tallyguard service has a problem with its data. Please try again later.</translation>
    </message>
    <message id="messageUnknownError">
        <source>Something went wrong. Please try again.</source>
        <translation>Something went wrong. Please try again.</translation>
    </message>
    <message id="titleRegister">
        <source>Create your account</source>
        <translation>Create your account</translation>
    </message>
    <message id="buttonCreateAccount">
        <source>Create account</source>
        <translation>Create account</translation>
    </message>
    <message id="inputFName">
        <source>First name</source>
        <translation>First name</translation>
    </message>
    <message id="inputLName">
        <source>Last name</source>
        <translation>Last name</translation>
    </message>
    <message id="inputConfirmPW">
        <source>Repeat the password</source>
        <translation>Repeat the password</translation>
    </message>
    <message id="messageEmptyError">
        <source>Please fill in every field.</source>
        <translation>Please fill in every field.</translation>
    </message>
    <message id="messagePasswordError">
        <source>The two passwords are not the same.</source>
        <translation>The two passwords are not the same.</translation>
    </message>
    <message id="messageInvalidEmail">
        <source>This e-mail address is not valid.</source>
        <translation>This e-mail address is not valid.</translation>
    </message>
    <message id="messageRegError">
        <source>The account could not be created. The e-mail address may already be in use.</source>
        <translation>The account could not be created. The e-mail address may already be in use.</translation>
    </message>
    <message id="titleSetup">
        <source>Set up this Mac</source>
        <translation>Set up this Mac</translation>
    </message>
    <message id="textChildName">
        <source>Your child&#x27;s name</source>
        <translation>Your child&#x27;s name</translation>
    </message>
    <message id="textDeviceName">
        <source>A name for this Mac</source>
        <translation>A name for this Mac</translation>
    </message>
    <message id="inputDevice">
        <source>for example Anna&#x27;s MacBook</source>
        <translation>for example Anna&#x27;s MacBook</translation>
    </message>
    <message id="inputChild">
        <source>for example Anna</source>
        <translation>for example Anna</translation>
    </message>
    <message id="buttonContinueSetup">
        <source>Setting up…</source>
        <translation>Setting up…</translation>
    </message>
    <message id="messageMissingDeviceName">
        <source>Please enter a name for this Mac.</source>
        <translation>Please enter a name for this Mac.</translation>
    </message>
    <message id="messageMissingChildName">
        <source>Please enter your child&#x27;s name.</source>
        <translation>Please enter your child&#x27;s name.</translation>
    </message>
    <message id="textFinishMessageInstall">
        <source>This Mac is now connected to your account. Click Finish: the next screen shows the one permission Tallyguard needs. The protection starts within a minute after you quit Tallyguard. Please restart the Mac if it has not started after a few minutes.</source>
        <translation>This Mac is now connected to your account. Click Finish: the next screen shows the one permission Tallyguard needs. The protection starts within a minute after you quit Tallyguard. Please restart the Mac if it has not started after a few minutes.</translation>
    </message>
    <message id="titleFinish">
        <source>All done</source>
        <translation>All done</translation>
    </message>
    <message id="textSuccess">
        <source>Thank you for using Tallyguard.</source>
        <translation>Thank you for using Tallyguard.</translation>
    </message>
    <message id="buttonFinish">
        <source>Finish</source>
        <translation>Finish</translation>
    </message>
    <message id="titlePermissions">
        <source>One more step</source>
        <translation>One more step</translation>
    </message>
    <message id="messagePermissions">
        <source>After you quit Tallyguard, the Mac shows the message “Permission missing. Please manually enable sh in the Accessibility tab.” Click “Open Settings”: in System Settings &gt; Privacy &amp; Security &gt; Accessibility, switch on the entry “sh”. Without it, Tallyguard cannot close blocked web pages.</source>
        <translation>After you quit Tallyguard, the Mac shows the message “Permission missing. Please manually enable sh in the Accessibility tab.” Click “Open Settings”: in System Settings &gt; Privacy &amp; Security &gt; Accessibility, switch on the entry “sh”. Without it, Tallyguard cannot close blocked web pages.</translation>
    </message>
    <message id="titleSettings">
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message id="textWelcomeUser">
        <source>Welcome back,</source>
        <translation>Welcome back,</translation>
    </message>
    <message id="buttonRemove">
        <source>Remove Tallyguard from this Mac</source>
        <translation>Remove Tallyguard from this Mac</translation>
    </message>
    <message id="buttonLanguage">
        <source>Change the language</source>
        <translation>Change the language</translation>
    </message>
    <message id="buttonChangeAccount">
        <source>Move this Mac to another account</source>
        <translation>Move this Mac to another account</translation>
    </message>
    <message id="messageRemove">
        <source>Do you really want to remove Tallyguard from this Mac? Your child&#x27;s screen time will no longer be limited.</source>
        <translation>Do you really want to remove Tallyguard from this Mac? Your child&#x27;s screen time will no longer be limited.</translation>
    </message>
    <message id="messageChangeAccount">
        <source>Do you really want to move this Mac to another account? It is removed from this account now.</source>
        <translation>Do you really want to move this Mac to another account? It is removed from this account now.</translation>
    </message>
    <message id="buttonYes">
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message id="buttonNo">
        <source>No</source>
        <translation>No</translation>
    </message>
    <message id="textFinishMessageRemove">
        <source>This Mac has been removed from your account. Tallyguard uninstalls itself from this Mac within a few minutes. You can quit this app now.</source>
        <translation>This Mac has been removed from your account. Tallyguard uninstalls itself from this Mac within a few minutes. You can quit this app now.</translation>
    </message>
    <message id="textFinishMessageAccount">
        <source>This Mac has been removed from your account, and Tallyguard uninstalls itself within a few minutes. Then install Tallyguard again and sign in with the other account.</source>
        <translation>This Mac has been removed from your account, and Tallyguard uninstalls itself within a few minutes. Then install Tallyguard again and sign in with the other account.</translation>
    </message>
    <message id="messageProfile">
        <source>To keep blocks in every browser (Chrome, Edge, Brave, Safari), approve Tallyguard’s browser protection: click “Open browser protection”, then open System Settings &gt; Privacy &amp; Security &gt; Profiles, double-click “Tallyguard Protection” and click “Install”. An administrator’s password is needed.</source>
        <translation>To keep blocks in every browser (Chrome, Edge, Brave, Safari), approve Tallyguard’s browser protection: click “Open browser protection”, then open System Settings &gt; Privacy &amp; Security &gt; Profiles, double-click “Tallyguard Protection” and click “Install”. An administrator’s password is needed.</translation>
    </message>
    <message id="buttonOpenProfile">
        <source>Open browser protection</source>
        <translation>Open browser protection</translation>
    </message>
</context>
</TS>
