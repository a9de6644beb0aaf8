<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW">
<context>
    <name></name>
    <message id="pleaboxWindowTitle">
        <source>Tallyguard</source>
        <translation>Tallyguard</translation>
    </message>
    <message id="pleaboxOk">
        <source>OK</source>
        <translation>好</translation>
    </message>
    <message id="pleaboxAsk">
        <source>Ask for more time</source>
        <translation>請求更多時間</translation>
    </message>
    <message id="pleaboxNotNow">
        <source>Not now</source>
        <translation>現在不要</translation>
    </message>
    <message id="pleaboxGameoverTitle">
        <source>Free time is almost over</source>
        <translation>自由時間快結束了</translation>
    </message>
    <message id="pleaboxGameover">
        <source>Your free time ends in a moment. If you need a few more minutes, you can ask your parent for more time.</source>
        <translation>你的自由時間馬上就要結束了。如果還需要幾分鐘，可以向家長請求更多時間。</translation>
    </message>
    <message id="pleaboxAllowedTitle">
        <source>You got more time!</source>
        <translation>你獲得了更多時間！</translation>
    </message>
    <message id="pleaboxAllowed">
        <source>Your request was granted. Enjoy about 5 more minutes of free time.</source>
        <translation>你的請求已獲得同意。好好享受大約 5 分鐘的額外自由時間吧！</translation>
    </message>
    <message id="pleaboxDeniedTitle">
        <source>Not this time</source>
        <translation>這次不行</translation>
    </message>
    <message id="pleaboxDenied">
        <source>Your request for more time was declined. Free time is over for now.</source>
        <translation>你請求更多時間，但沒有獲得同意。自由時間暫時結束了。</translation>
    </message>
    <message id="pleaboxTimeoutTitle">
        <source>No answer this time</source>
        <translation>這次沒有回覆</translation>
    </message>
    <message id="pleaboxTimeout">
        <source>Your parent did not answer in time, so free time is over for now. You can ask again next time.</source>
        <translation>家長沒有及時回覆，所以自由時間暫時結束了。下次可以再請求一次。</translation>
    </message>
    <message id="pleaboxMonitorOffTitle">
        <source>Free time!</source>
        <translation>自由時間開始了！</translation>
    </message>
    <message id="pleaboxMonitorOff">
        <source>Your free time has started. Have fun!</source>
        <translation>你的自由時間已經開始，玩得開心！</translation>
    </message>
    <message id="pleaboxBreaktimeTitle">
        <source>Time for a break</source>
        <translation>該休息一下了</translation>
    </message>
    <message id="pleaboxBreaktimeUntil">
        <source>You have been at the screen for a while. Take a break until %1: stretch, drink some water or look out of the window.</source>
        <translation>你已經在螢幕前待了一段時間。請休息到%1：伸展一下身體、喝點水，或看看窗外。</translation>
    </message>
    <message id="pleaboxBreaktime">
        <source>You have been at the screen for a while. Take a short break: stretch, drink some water or look out of the window.</source>
        <translation>你已經在螢幕前待了一段時間。請稍微休息一下：伸展一下身體、喝點水，或看看窗外。</translation>
    </message>
    <message id="pleaboxScreenTimeTitle">
        <source>Screen time is over</source>
        <translation>螢幕時間結束了</translation>
    </message>
    <message id="pleaboxScreenTime">
        <source>Your screen time for today is used up, or it is time for the screen to rest. The Mac will go to sleep in a moment, so save your work now.</source>
        <translation>你今天的螢幕時間已經用完，或是螢幕休息的時間到了。Mac 馬上就要進入睡眠，請現在先儲存你正在做的東西。</translation>
    </message>
    <message id="pleaboxKillTabsTitle">
        <source>A page was closed</source>
        <translation>網頁已關閉</translation>
    </message>
    <message id="pleaboxKillTabs">
        <source>A browser tab showed a site that is blocked right now, so Tallyguard closed it.</source>
        <translation>有一個瀏覽器分頁顯示了目前被封鎖的網站，所以 Tallyguard 把它關閉了。</translation>
    </message>
    <message id="pleaboxOfflineTitle">
        <source>No connection</source>
        <translation>沒有網路連線</translation>
    </message>
    <message id="pleaboxOffline">
        <source>Your free time ends in a moment. The Mac has no connection right now, so requests for more time are not possible.</source>
        <translation>你的自由時間馬上就要結束了。Mac 目前沒有網路連線，所以無法請求更多時間。</translation>
    </message>
    <message id="pleaboxNoMessageTitle">
        <source>Nothing to show</source>
        <translation>沒有訊息</translation>
    </message>
    <message id="pleaboxNoMessage">
        <source>Tallyguard has no message for you right now.</source>
        <translation>Tallyguard 目前沒有要給你的訊息。</translation>
    </message>
    <message id="pleaboxUnreadableTitle">
        <source>Message not readable</source>
        <translation>無法讀取訊息</translation>
    </message>
    <message id="pleaboxUnreadable">
        <source>Tallyguard has a message for you, but it could not be read.</source>
        <translation>Tallyguard 有一則訊息要給你，但是無法讀取。</translation>
    </message>
    <message id="pleaboxAskFailed">
        <source>Your request could not be sent. Please ask your parent directly.</source>
        <translation>無法送出你的請求。請直接詢問家長。</translation>
    </message>
</context>
</TS>
