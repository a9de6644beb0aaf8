<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW">
<context>
    <name></name>
    <message id="titleLogin">
        <source>Welcome to Tallyguard</source>
        <translation>歡迎使用 Tallyguard</translation>
    </message>
    <message id="buttonGoogle">
        <source>Sign in with Google</source>
        <translation>使用 Google 登入</translation>
    </message>
    <message id="buttonFacebook">
        <source>Sign in with Facebook</source>
        <translation>使用 Facebook 登入</translation>
    </message>
    <message id="buttonApple">
        <source>Sign in with Apple</source>
        <translation>使用 Apple 登入</translation>
    </message>
    <message id="buttonEmail">
        <source>Sign in with e-mail</source>
        <translation>使用電子郵件登入</translation>
    </message>
    <message id="buttonNewAccount">
        <source>New here? Create an account</source>
        <translation>第一次使用？建立帳號</translation>
    </message>
    <message id="textContinueIf">
        <source>By continuing you agree to our</source>
        <translation>繼續即表示您同意我們的</translation>
    </message>
    <message id="textAnd">
        <source>and</source>
        <translation>及</translation>
    </message>
    <message id="buttonTermsConditions">
        <source>Terms and Conditions</source>
        <translation>使用條款</translation>
    </message>
    <message id="buttonPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>隱私權政策</translation>
    </message>
    <message id="buttonLanguages">
        <source>Language</source>
        <translation>語言</translation>
    </message>
    <message id="buttonExit">
        <source>Quit</source>
        <translation>結束 Tallyguard</translation>
    </message>
    <message id="messageNoInternetError">
        <source>This Mac is not connected to the internet. Please connect it and try again.</source>
        <translation>這台 Mac 尚未連上網際網路。請連線後再試一次。</translation>
    </message>
    <message id="messageNotAllowedtoRegister">
        <source>This Mac is already connected to a Tallyguard account. Please sign in with that account instead.</source>
        <translation>這台 Mac 已連結到一個 Tallyguard 帳號。請改用該帳號登入。</translation>
    </message>
    <message id="messageServerError">
        <source>The Tallyguard service could not handle the request. Please try again later.</source>
        <translation>Tallyguard 服務無法處理此要求。請稍後再試。</translation>
    </message>
    <message id="Please restart Tallyguard for the changes to apply.">
        <source>Please restart Tallyguard for the changes to apply.</source>
        <translation>請重新啟動 Tallyguard 以套用變更。</translation>
    </message>
    <message id="titleLanguage">
        <source>Choose a language</source>
        <translation>選擇語言</translation>
    </message>
    <message id="buttonBack">
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message id="titleEmailLogin">
        <source>Sign in to your account</source>
        <translation>登入您的帳號</translation>
    </message>
    <message id="buttonCreateAnAccount">
        <source>Create an account</source>
        <translation>建立帳號</translation>
    </message>
    <message id="textOr">
        <source>or</source>
        <translation>或</translation>
    </message>
    <message id="buttonLogin">
        <source>Sign in</source>
        <translation>登入</translation>
    </message>
    <message id="buttonLoggingIn">
        <source>Signing in…</source>
        <translation>正在登入…</translation>
    </message>
    <message id="buttonForgotPW">
        <source>Forgot your password?</source>
        <translation>忘記密碼？</translation>
    </message>
    <message id="inputEmail">
        <source>E-mail address</source>
        <translation>電子郵件地址</translation>
    </message>
    <message id="inputPassword">
        <source>Password</source>
        <translation>密碼</translation>
    </message>
    <message id="messageUserPasswordEmpty">
        <source>Please enter your e-mail address and your password.</source>
        <translation>請輸入您的電子郵件地址及密碼。</translation>
    </message>
    <message id="messageUserPasswordError">
        <source>The e-mail address or the password is not correct.</source>
        <translation>電子郵件地址或密碼不正確。</translation>
    </message>
    <message id="messageNotAllowedtoLogin">
        <source>This account may not be used to connect this Mac. Please use a parent account.</source>
        <translation>此帳號無法用來連結這台 Mac。請使用家長帳號。</translation>
    </message>
    <message id="messageTooManyDevices">
        <source>Your account already has the most devices it can have. Remove a device on the Tallyguard web site first.</source>
        <translation>您的帳號已達裝置數量上限。請先在 Tallyguard 網站上移除一台裝置。</translation>
    </message>
    <message id="messageServerConnectionError">
        <source>Tallyguard could not reach its service. Please check the connection and try again.</source>
        <translation>Tallyguard 無法連線到服務。請檢查網路連線後再試一次。</translation>
    </message>
    <message id="buttonContinue">
        <source>Continue</source>
        <translation>繼續</translation>
    </message>
    <message id="messageSocialLogin1">
        <source>Enter the e-mail address of your</source>
        <translation>請輸入您的</translation>
    </message>
    <message id="messageSocialLogin2">
        <source>account.</source>
        <translation>帳號的電子郵件地址。</translation>
    </message>
    <message id="messageAuthLogin">
        <source>Please confirm this sign-in on the Tallyguard web site or in the Tallyguard app on your phone, then press OK.</source>
        <translation>請在 Tallyguard 網站或手機上的 Tallyguard App 確認此次登入，然後按「好」。</translation>
    </message>
    <message id="buttonOkay">
        <source>OK</source>
        <translation>好</translation>
    </message>
    <message id="buttonCancel">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="messageEmailEmpty">
        <source>Please enter your e-mail address.</source>
        <translation>請輸入您的電子郵件地址。</translation>
    </message>
    <message id="messageUnknownSocial">
        <source>There is no Tallyguard account for this e-mail address. Please check it, or create an account.</source>
        <translation>找不到此電子郵件地址的 Tallyguard 帳號。請檢查地址，或建立新帳號。</translation>
    </message>
    <message id="messageDatabaseError">
        <source>The Tallyguard service has a problem with its data. Please try again later.</source>
        <translation>Tallyguard 服務的資料發生問題。請稍後再試。</translation>
    </message>
    <message id="messageUnknownError">
        <source>Something went wrong. Please try again.</source>
        <translation>發生錯誤。請再試一次。</translation>
    </message>
    <message id="titleRegister">
        <source>Create your account</source>
        <translation>建立您的帳號</translation>
    </message>
    <message id="buttonCreateAccount">
        <source>Create account</source>
        <translation>建立帳號</translation>
    </message>
    <message id="inputFName">
        <source>First name</source>
        <translation>名字</translation>
    </message>
    <message id="inputLName">
        <source>Last name</source>
        <translation>姓氏</translation>
    </message>
    <message id="inputConfirmPW">
        <source>Repeat the password</source>
        <translation>再次輸入密碼</translation>
    </message>
    <message id="messageEmptyError">
        <source>Please fill in every field.</source>
        <translation>請填寫所有欄位。</translation>
    </message>
    <message id="messagePasswordError">
        <source>The two passwords are not the same.</source>
        <translation>兩次輸入的密碼不一致。</translation>
    </message>
    <message id="messageInvalidEmail">
        <source>This e-mail address is not valid.</source>
        <translation>此電子郵件地址無效。</translation>
    </message>
    <message id="messageRegError">
        <source>The account could not be created. The e-mail address may already be in use.</source>
        <translation>無法建立帳號。此電子郵件地址可能已被使用。</translation>
    </message>
    <message id="titleSetup">
        <source>Set up this Mac</source>
        <translation>設定這台 Mac</translation>
    </message>
    <message id="textChildName">
        <source>Your child&#x27;s name</source>
        <translation>孩子的名字</translation>
    </message>
    <message id="textDeviceName">
        <source>A name for this Mac</source>
        <translation>這台 Mac 的名稱</translation>
    </message>
    <message id="inputDevice">
        <source>for example Anna&#x27;s MacBook</source>
        <translation>例如：小美的 MacBook</translation>
    </message>
    <message id="inputChild">
        <source>for example Anna</source>
        <translation>例如：小美</translation>
    </message>
    <message id="buttonContinueSetup">
        <source>Setting up…</source>
        <translation>正在設定…</translation>
    </message>
    <message id="messageMissingDeviceName">
        <source>Please enter a name for this Mac.</source>
        <translation>請輸入這台 Mac 的名稱。</translation>
    </message>
    <message id="messageMissingChildName">
        <source>Please enter your child&#x27;s name.</source>
        <translation>請輸入孩子的名字。</translation>
    </message>
    <message id="textFinishMessageInstall">
        <source>This Mac is now connected to your account. Click Finish: the next screen shows the one permission Tallyguard needs. The protection starts within a minute after you quit Tallyguard. Please restart the Mac if it has not started after a few minutes.</source>
        <translation>這台 Mac 已連結到您的帳號。請按「完成」：下一個畫面會說明 Tallyguard 需要的一項權限。結束 Tallyguard 後，保護功能會在一分鐘內啟動。若數分鐘後仍未啟動，請重新啟動 Mac。</translation>
    </message>
    <message id="titleFinish">
        <source>All done</source>
        <translation>完成</translation>
    </message>
    <message id="textSuccess">
        <source>Thank you for using Tallyguard.</source>
        <translation>感謝您使用 Tallyguard。</translation>
    </message>
    <message id="buttonFinish">
        <source>Finish</source>
        <translation>完成</translation>
    </message>
    <message id="titlePermissions">
        <source>One more step</source>
        <translation>還有一個步驟</translation>
    </message>
    <message id="messagePermissions">
        <source>After you quit Tallyguard, the Mac shows the message “Permission missing. Please manually enable sh in the Accessibility tab.” Click “Open Settings”: in System Settings &gt; Privacy &amp; Security &gt; Accessibility, switch on the entry “sh”. Without it, Tallyguard cannot close blocked web pages.</source>
        <translation>結束 Tallyguard 後，Mac 會顯示英文訊息「Permission missing. Please manually enable sh in the Accessibility tab.」。請按「Open Settings」，然後在「系統設定 &gt; 隱私權與安全性 &gt; 輔助使用」中開啟「sh」項目。沒有這項權限，Tallyguard 就無法關閉被封鎖的網頁。</translation>
    </message>
    <message id="titleSettings">
        <source>Settings</source>
        <translation>設定</translation>
    </message>
    <message id="textWelcomeUser">
        <source>Welcome back,</source>
        <translation>歡迎回來，</translation>
    </message>
    <message id="buttonRemove">
        <source>Remove Tallyguard from this Mac</source>
        <translation>從這台 Mac 移除 Tallyguard</translation>
    </message>
    <message id="buttonLanguage">
        <source>Change the language</source>
        <translation>變更語言</translation>
    </message>
    <message id="buttonChangeAccount">
        <source>Move this Mac to another account</source>
        <translation>將這台 Mac 移到其他帳號</translation>
    </message>
    <message id="messageRemove">
        <source>Do you really want to remove Tallyguard from this Mac? Your child&#x27;s screen time will no longer be limited.</source>
        <translation>確定要從這台 Mac 移除 Tallyguard 嗎？孩子的螢幕使用時間將不再受到限制。</translation>
    </message>
    <message id="messageChangeAccount">
        <source>Do you really want to move this Mac to another account? It is removed from this account now.</source>
        <translation>確定要將這台 Mac 移到其他帳號嗎？它會立即從目前的帳號中移除。</translation>
    </message>
    <message id="buttonYes">
        <source>Yes</source>
        <translation>是</translation>
    </message>
    <message id="buttonNo">
        <source>No</source>
        <translation>否</translation>
    </message>
    <message id="textFinishMessageRemove">
        <source>This Mac has been removed from your account. Tallyguard uninstalls itself from this Mac within a few minutes. You can quit this app now.</source>
        <translation>這台 Mac 已從您的帳號中移除。Tallyguard 會在幾分鐘內自動從這台 Mac 解除安裝。您現在可以結束此 App。</translation>
    </message>
    <message id="textFinishMessageAccount">
        <source>This Mac has been removed from your account, and Tallyguard uninstalls itself within a few minutes. Then install Tallyguard again and sign in with the other account.</source>
        <translation>這台 Mac 已從您的帳號中移除，Tallyguard 會在幾分鐘內自動解除安裝。之後請重新安裝 Tallyguard，並以另一個帳號登入。</translation>
    </message>
    <message id="messageProfile">
        <source>To keep blocks in every browser (Chrome, Edge, Brave, Safari), approve Tallyguard’s browser protection: click “Open browser protection”, then open System Settings &gt; Privacy &amp; Security &gt; Profiles, double-click “Tallyguard Protection” and click “Install”. An administrator’s password is needed.</source>
        <translation>為了讓每個瀏覽器（Chrome、Edge、Brave、Safari）都維持封鎖，請核准 Tallyguard 的瀏覽器保護：按一下「打開瀏覽器保護」，然後打開「系統設定」&gt;「隱私權與安全性」&gt;「描述檔」，按兩下「Tallyguard Protection」並按一下「安裝」。需要管理者密碼。</translation>
    </message>
    <message id="buttonOpenProfile">
        <source>Open browser protection</source>
        <translation>打開瀏覽器保護</translation>
    </message>
</context>
</TS>
