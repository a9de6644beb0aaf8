<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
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
        <translation>Um mehr Zeit bitten</translation>
    </message>
    <message id="pleaboxNotNow">
        <source>Not now</source>
        <translation>Jetzt nicht</translation>
    </message>
    <message id="pleaboxGameoverTitle">
        <source>Free time is almost over</source>
        <translation>Die freie Zeit ist gleich vorbei</translation>
    </message>
    <message id="pleaboxGameover">
        <source>Your free time ends in a moment. If you need a few more minutes, you can ask your parent for more time.</source>
        <translation>Deine freie Zeit endet in Kürze. Wenn du noch ein paar Minuten brauchst, kannst du deine Eltern um mehr Zeit bitten.</translation>
    </message>
    <message id="pleaboxAllowedTitle">
        <source>You got more time!</source>
        <translation>Du hast mehr Zeit bekommen!</translation>
    </message>
    <message id="pleaboxAllowed">
        <source>Your request was granted. Enjoy about 5 more minutes of free time.</source>
        <translation>Deine Bitte wurde erfüllt. Viel Spaß mit etwa 5 weiteren Minuten freier Zeit.</translation>
    </message>
    <message id="pleaboxDeniedTitle">
        <source>Not this time</source>
        <translation>Diesmal nicht</translation>
    </message>
    <message id="pleaboxDenied">
        <source>Your request for more time was declined. Free time is over for now.</source>
        <translation>Deine Bitte um mehr Zeit wurde abgelehnt. Die freie Zeit ist für jetzt vorbei.</translation>
    </message>
    <message id="pleaboxTimeoutTitle">
        <source>No answer this time</source>
        <translation>Diesmal keine Antwort</translation>
    </message>
    <message id="pleaboxTimeout">
        <source>Your parent did not answer in time, so free time is over for now. You can ask again next time.</source>
        <translation>Deine Eltern haben nicht rechtzeitig geantwortet, deshalb ist die freie Zeit für jetzt vorbei. Beim nächsten Mal kannst du wieder fragen.</translation>
    </message>
    <message id="pleaboxMonitorOffTitle">
        <source>Free time!</source>
        <translation>Freie Zeit!</translation>
    </message>
    <message id="pleaboxMonitorOff">
        <source>Your free time has started. Have fun!</source>
        <translation>Deine freie Zeit hat begonnen. Viel Spaß!</translation>
    </message>
    <message id="pleaboxBreaktimeTitle">
        <source>Time for a break</source>
        <translation>Zeit für eine Pause</translation>
    </message>
    <message id="pleaboxBreaktimeUntil">
        <source>You have been at the screen for a while. Take a break until %1: stretch, drink some water or look out of the window.</source>
        <translation>Du sitzt schon eine Weile vor dem Bildschirm. Mach eine Pause bis %1: Streck dich, trink etwas Wasser oder schau aus dem Fenster.</translation>
    </message>
    <message id="pleaboxBreaktime">
        <source>You have been at the screen for a while. Take a short break: stretch, drink some water or look out of the window.</source>
        <translation>Du sitzt schon eine Weile vor dem Bildschirm. Mach eine kurze Pause: Streck dich, trink etwas Wasser oder schau aus dem Fenster.</translation>
    </message>
    <message id="pleaboxScreenTimeTitle">
        <source>Screen time is over</source>
        <translation>Die Bildschirmzeit ist vorbei</translation>
    </message>
    <message id="pleaboxScreenTime">
        <source>Your screen time for today is used up, or it is time for the screen to rest. The Mac will go to sleep in a moment, so save your work now.</source>
        <translation>Deine Bildschirmzeit für heute ist aufgebraucht, oder der Bildschirm hat jetzt Ruhezeit. Der Mac geht gleich in den Ruhezustand, speichere also jetzt deine Arbeit.</translation>
    </message>
    <message id="pleaboxKillTabsTitle">
        <source>A page was closed</source>
        <translation>Eine Seite wurde geschlossen</translation>
    </message>
    <message id="pleaboxKillTabs">
        <source>A browser tab showed a site that is blocked right now, so Tallyguard closed it.</source>
        <translation>Ein Browser-Tab zeigte eine Seite, die gerade gesperrt ist. Deshalb hat Tallyguard ihn geschlossen.</translation>
    </message>
    <message id="pleaboxOfflineTitle">
        <source>No connection</source>
        <translation>Keine Verbindung</translation>
    </message>
    <message id="pleaboxOffline">
        <source>Your free time ends in a moment. The Mac has no connection right now, so requests for more time are not possible.</source>
        <translation>Deine freie Zeit endet in Kürze. Der Mac hat gerade keine Verbindung, deshalb kannst du nicht um mehr Zeit bitten.</translation>
    </message>
    <message id="pleaboxNoMessageTitle">
        <source>Nothing to show</source>
        <translation>Keine Nachricht</translation>
    </message>
    <message id="pleaboxNoMessage">
        <source>Tallyguard has no message for you right now.</source>
        <translation>Tallyguard hat gerade keine Nachricht für dich.</translation>
    </message>
    <message id="pleaboxUnreadableTitle">
        <source>Message not readable</source>
        <translation>Nachricht nicht lesbar</translation>
    </message>
    <message id="pleaboxUnreadable">
        <source>Tallyguard has a message for you, but it could not be read.</source>
        <translation>Tallyguard hat eine Nachricht für dich, aber sie konnte nicht gelesen werden.</translation>
    </message>
    <message id="pleaboxAskFailed">
        <source>Your request could not be sent. Please ask your parent directly.</source>
        <translation>Deine Bitte konnte nicht gesendet werden. Frag bitte direkt deine Eltern.</translation>
    </message>
</context>
</TS>
