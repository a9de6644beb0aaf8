<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="pleaboxWindowTitle">
        <source>Tallyguard</source>
        <translation>Tallyguard</translation>
    </message>
    <message id="pleaboxOk">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="pleaboxAsk">
        <source>Ask for more time</source>
        <translation>Ask for more time</translation>
    </message>
    <message id="pleaboxNotNow">
        <source>Not now</source>
        <translation>Not now</translation>
    </message>
    <message id="pleaboxGameoverTitle">
        <source>Free time is almost over</source>
        <translation>Free time is almost over</translation>
    </message>
    <message id="pleaboxGameover">
        <source>Your free time ends in a moment. If you need a few more minutes, you can ask your parent for more time.</source>
        <translation>Your free time ends in a moment. If you need a few more minutes, you can ask your parent for more time.</translation>
    </message>
    <message id="pleaboxAllowedTitle">
        <source>You got more time!</source>
        <translation>You got more time!</translation>
    </message>
    <message id="pleaboxAllowed">
        <source>Your request was granted. Enjoy about 5 more minutes of free time.</source>
        <translation>Your request was granted. Enjoy about 5 more minutes of free time.</translation>
    </message>
    <message id="pleaboxDeniedTitle">
        <source>Not this time</source>
        <translation>Not this time</translation>
    </message>
    <message id="pleaboxDenied">
        <source>Your request for more time was declined. Free time is over for now.</source>
        <translation>Your request for more time was declined. Free time is over for now.</translation>
    </message>
    <message id="pleaboxTimeoutTitle">
        <source>No answer this time</source>
        <translation>No answer this time</translation>
    </message>
    <message id="pleaboxTimeout">
        <source>Your parent did not answer in time, so free time is over for now. You can ask again next time.</source>
        <translation>Your parent did not answer in time, so free time is over for now. You can ask again next time.</translation>
    </message>
    <message id="pleaboxMonitorOffTitle">
        <source>Free time!</source>
        <translation>Free time!</translation>
    </message>
    <message id="pleaboxMonitorOff">
        <source>Your free time has started. Have fun!</source>
        <translation>Your free time has started. Have fun!</translation>
    </message>
    <message id="pleaboxBreaktimeTitle">
        <source>Time for a break</source>
        <translation>Time for a break</translation>
    </message>
    <message id="pleaboxBreaktimeUntil">
        <source>You have been at the screen for a while. Take a break until %1: stretch, drink some water or look out of the window.</source>
        <translation>You have been at the screen for a while. Take a break until %1: stretch, drink some water or look out of the window.</translation>
    </message>
    <message id="pleaboxBreaktime">
        <source>You have been at the screen for a while. Take a short break: stretch, drink some water or look out of the window.</source>
        <translation>You have been at the screen for a while. Take a short break: stretch, drink some water or look out of the window.</translation>
    </message>
    <message id="pleaboxScreenTimeTitle">
        <source>Screen time is over</source>
        <translation>Screen time is over</translation>
    </message>
    <message id="pleaboxScreenTime">
        <source>Your screen time for today is used up, or it is time for the screen to rest. The Mac will go to sleep in a moment, so save your work now.</source>
        <translation>Your screen time for today is used up, or it is time for the screen to rest. The Mac will go to sleep in a moment, so save your work now.</translation>
    </message>
    <message id="pleaboxKillTabsTitle">
        <source>A page was closed</source>
        <translation>A page was closed</translation>
    </message>
    <message id="pleaboxKillTabs">
        <source>A browser tab showed a site that is blocked right now, so Tallyguard closed it.</source>
        <translation>A browser tab showed a site that is blocked right now, so Tallyguard closed it.</translation>
    </message>
    <message id="pleaboxOfflineTitle">
        <source>No connection</source>
        <translation>No connection</translation>
    </message>
    <message id="pleaboxOffline">
        <source>Your free time ends in a moment. The Mac has no connection right now, so requests for more time are not possible.</source>
        <translation>Your free time ends in a moment. The Mac has no connection right now, so requests for more time are not possible.</translation>
    </message>
    <message id="pleaboxNoMessageTitle">
        <source>Nothing to show</source>
        <translation>Nothing to show</translation>
    </message>
    <message id="pleaboxNoMessage">
        <source>Tallyguard has no message for you right now.</source>
        <translation>Tallyguard has no message for you right now.</translation>
    </message>
    <message id="pleaboxUnreadableTitle">
        <source>Message not readable</source>
        <translation>Message not readable</translation>
    </message>
    <message id="pleaboxUnreadable">
        <source>Tallyguard has a message for you, but it could not be read.</source>
        <translation>Tallyguard has a message for you, but it could not be read.</translation>
    </message>
    <message id="pleaboxAskFailed">
        <source>Your request could not be sent. Please ask your parent directly.</source>
        <translation>Your request could not be sent. Please ask your parent directly.</translation>
    </message>
</context>
</TS>
