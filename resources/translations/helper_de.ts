<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>KesHelper::ApiWorker</name>
    <message>
        <source>Kestrovia Helper Control Panel</source>
        <comment>webpage</comment>
        <translation>Kestrovia Helper Einstellungen</translation>
    </message>
    <message>
        <source>Version</source>
        <comment>webpage</comment>
        <translatorcomment>The same word in German.</translatorcomment>
        <translation>Version</translation>
    </message>
    <message>
        <source>Updates</source>
        <comment>webpage</comment>
        <translation>Aktualisierungen</translation>
    </message>
    <message>
        <source>Include Beta Builds</source>
        <comment>webpage</comment>
        <translation>Vorabversionen einbeziehen</translation>
    </message>
    <message>
        <source>Update URL Override</source>
        <comment>webpage</comment>
        <translation>Abweichende Aktualisierungsadresse</translation>
    </message>
    <message>
        <source>Update Interval</source>
        <comment>webpage</comment>
        <translation>Aktualisierungsintervall</translation>
    </message>
    <message>
        <source>Save Settings</source>
        <comment>webpage</comment>
        <translation>Einstellungen speichern</translation>
    </message>
    <message>
        <source>Helper settings updated.</source>
        <comment>webpage</comment>
        <translation>Die Einstellungen wurden gespeichert.</translation>
    </message>
    <message>
        <source>Error updating Helper settings!</source>
        <comment>webpage</comment>
        <translation>Fehler beim Aktualisieren der Einstellungen!</translation>
    </message>
    <message>
        <source>Logger</source>
        <comment>webpage</comment>
        <translation>Protokollierung</translation>
    </message>
    <message>
        <source>Log Location</source>
        <comment>webpage</comment>
        <translation>Speicherort des Protokolls</translation>
    </message>
    <message>
        <source>Log Level</source>
        <comment>webpage</comment>
        <translation>Protokollierungsstufe</translation>
    </message>
    <message>
        <source>en</source>
        <comment>webpage</comment>
        <translatorcomment>The language tag of this translation, for the page's lang attribute.</translatorcomment>
        <translation>de</translation>
    </message>
    <message>
        <source>Seconds between two checks; -1 never checks.</source>
        <comment>webpage</comment>
        <translation>Sekunden zwischen zwei Prüfungen; -1 prüft nie.</translation>
    </message>
    <message>
        <source>Kind of Installation</source>
        <comment>webpage</comment>
        <translation>Art der Installation</translation>
    </message>
    <message>
        <source>System-wide, updated by the system's package manager</source>
        <comment>webpage</comment>
        <translation>Systemweit, aktualisiert durch die Paketverwaltung des Systems</translation>
    </message>
    <message>
        <source>For this user only, updates itself</source>
        <comment>webpage</comment>
        <translation>Nur für diesen Benutzer, aktualisiert sich selbst</translation>
    </message>
    <message>
        <source>Connection</source>
        <comment>webpage</comment>
        <translation>Verbindung</translation>
    </message>
    <message>
        <source>Port</source>
        <comment>webpage</comment>
        <translatorcomment>The same word in German.</translatorcomment>
        <translation>Port</translation>
    </message>
    <message>
        <source>Encryption</source>
        <comment>webpage</comment>
        <translation>Verschlüsselung</translation>
    </message>
    <message>
        <source>Encrypted (https)</source>
        <comment>webpage</comment>
        <translation>Verschlüsselt (https)</translation>
    </message>
    <message>
        <source>Not encrypted (http)</source>
        <comment>webpage</comment>
        <translation>Unverschlüsselt (http)</translation>
    </message>
    <message>
        <source>Allowed Sites</source>
        <comment>webpage</comment>
        <translation>Zugelassene Websites</translation>
    </message>
    <message>
        <source>No other sites</source>
        <comment>webpage</comment>
        <translation>Keine weiteren Websites</translation>
    </message>
    <message>
        <source>The control panel's own address is always allowed.</source>
        <comment>webpage</comment>
        <translation>Die Adresse dieser Einstellungsseite ist immer zugelassen.</translation>
    </message>
    <message>
        <source>Set by Your Administrator</source>
        <comment>webpage</comment>
        <translation>Von Ihrer Administration festgelegt</translation>
    </message>
    <message>
        <source>Policy File</source>
        <comment>webpage</comment>
        <translation>Richtliniendatei</translation>
    </message>
    <message>
        <source>Locked by your administrator</source>
        <comment>webpage</comment>
        <translation>Von Ihrer Administration gesperrt</translation>
    </message>
    <message>
        <source>Update Feed</source>
        <comment>webpage</comment>
        <translation>Aktualisierungsquelle</translation>
    </message>
    <message>
        <source>Crash Reports</source>
        <comment>webpage</comment>
        <translation>Absturzberichte</translation>
    </message>
    <message>
        <source>Anonymous Statistics</source>
        <comment>webpage</comment>
        <translation>Anonyme Statistik</translation>
    </message>
    <message>
        <source>Control Panel</source>
        <comment>webpage</comment>
        <translation>Einstellungsseite</translation>
    </message>
    <message>
        <source>Package Cache Limit</source>
        <comment>webpage</comment>
        <translation>Höchstgröße des Paketspeichers</translation>
    </message>
    <message>
        <source>On</source>
        <comment>webpage</comment>
        <translation>Ein</translation>
    </message>
    <message>
        <source>Off</source>
        <comment>webpage</comment>
        <translation>Aus</translation>
    </message>
    <message>
        <source>Never</source>
        <comment>webpage</comment>
        <translation>Nie</translation>
    </message>
    <message>
        <source>No limit</source>
        <comment>webpage</comment>
        <translation>Unbegrenzt</translation>
    </message>
    <message>
        <source>%1 seconds</source>
        <comment>webpage</comment>
        <translation>%1 Sekunden</translation>
    </message>
    <message>
        <source>%1 MiB</source>
        <comment>webpage</comment>
        <translatorcomment>MiB is the German unit symbol too.</translatorcomment>
        <translation>%1 MiB</translation>
    </message>
    <message>
        <source>Tasks</source>
        <comment>webpage</comment>
        <translation>Aufgaben</translation>
    </message>
    <message>
        <source>Task ID</source>
        <comment>webpage</comment>
        <translation>Aufgaben-ID</translation>
    </message>
    <message>
        <source>Application</source>
        <comment>webpage</comment>
        <translation>Anwendung</translation>
    </message>
    <message>
        <source>Started by</source>
        <comment>webpage</comment>
        <translation>Gestartet von</translation>
    </message>
    <message>
        <source>State</source>
        <comment>webpage</comment>
        <translation>Status</translation>
    </message>
    <message>
        <source>Process</source>
        <comment>webpage</comment>
        <translation>Prozess</translation>
    </message>
    <message>
        <source>Age</source>
        <comment>webpage</comment>
        <translation>Alter</translation>
    </message>
    <message>
        <source>Stop</source>
        <comment>webpage</comment>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>No tasks</source>
        <comment>webpage</comment>
        <translation>Keine Aufgaben</translation>
    </message>
    <message>
        <source>A program on this computer</source>
        <comment>webpage</comment>
        <translation>Ein Programm auf diesem Computer</translation>
    </message>
    <message>
        <source>Starting</source>
        <comment>webpage</comment>
        <translation>Wird gestartet</translation>
    </message>
    <message>
        <source>Running</source>
        <comment>webpage</comment>
        <translation>Läuft</translation>
    </message>
    <message>
        <source>Stopping</source>
        <comment>webpage</comment>
        <translation>Wird beendet</translation>
    </message>
    <message>
        <source>Ended</source>
        <comment>webpage</comment>
        <translation>Beendet</translation>
    </message>
    <message>
        <source>The task could not be stopped.</source>
        <comment>webpage</comment>
        <translation>Die Aufgabe konnte nicht beendet werden.</translation>
    </message>
    <message>
        <source>Refused Requests</source>
        <comment>webpage</comment>
        <translation>Abgewiesene Anfragen</translation>
    </message>
    <message>
        <source>Time</source>
        <comment>webpage</comment>
        <translation>Zeit</translation>
    </message>
    <message>
        <source>Kind</source>
        <comment>webpage</comment>
        <translation>Art</translation>
    </message>
    <message>
        <source>From</source>
        <comment>webpage</comment>
        <translation>Von</translation>
    </message>
    <message>
        <source>Request</source>
        <comment>webpage</comment>
        <translation>Anfrage</translation>
    </message>
    <message>
        <source>Count</source>
        <comment>webpage</comment>
        <translation>Anzahl</translation>
    </message>
    <message>
        <source>No refused requests</source>
        <comment>webpage</comment>
        <translation>Keine abgewiesenen Anfragen</translation>
    </message>
    <message>
        <source>Browser navigation</source>
        <comment>webpage</comment>
        <translation>Navigation im Browser</translation>
    </message>
    <message>
        <source>No Fetch Metadata</source>
        <comment>webpage</comment>
        <translation>Ohne Fetch-Metadaten</translation>
    </message>
    <message>
        <source>Another user's program</source>
        <comment>webpage</comment>
        <translation>Programm eines anderen Benutzers</translation>
    </message>
    <message>
        <source>No origin</source>
        <comment>webpage</comment>
        <translation>Ohne Herkunft</translation>
    </message>
    <message>
        <source>%1 s</source>
        <comment>webpage</comment>
        <translation>%1 Sek.</translation>
    </message>
    <message>
        <source>%1 min %2 s</source>
        <comment>webpage</comment>
        <translation>%1 Min. %2 Sek.</translation>
    </message>
    <message>
        <source>%1 h %2 min</source>
        <comment>webpage</comment>
        <translation>%1 Std. %2 Min.</translation>
    </message>
    <message>
        <source>The tasks and refused requests cannot be read.</source>
        <comment>webpage</comment>
        <translation>Die Aufgaben und abgewiesenen Anfragen können nicht gelesen werden.</translation>
    </message>
</context>
<context>
    <name>UpdateDialog</name>
    <message>
        <source>Software Update</source>
        <translatorcomment>Kept as it is: German desktops call it so too.</translatorcomment>
        <translation>Software Update</translation>
    </message>
    <message>
        <source>Initializing</source>
        <translation>Wird vorbereitet</translation>
    </message>
    <message>
        <source>Downloading update...</source>
        <translation>Update wird heruntergeladen...</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Download fehlgeschlagen</translation>
    </message>
    <message>
        <source>Ready to Install</source>
        <translation>Bereit zur Installation</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>Wird installiert...</translation>
    </message>
    <message>
        <source>Install failed!</source>
        <translation>Installation fehlgeschlagen!</translation>
    </message>
    <message>
        <source>Update failed with error %1</source>
        <translation>Update mit Fehler %1 fehlgeschlagen</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Install and Relaunch</source>
        <translation>Installieren und neu starten</translation>
    </message>
</context>
<context>
    <name>UserNotification</name>
    <message>
        <source>Software Update</source>
        <translatorcomment>Kept as it is: German desktops call it so too.</translatorcomment>
        <translation>Software Update</translation>
    </message>
    <message>
        <source>An important update of %1 is available!</source>
        <translation>Ein wichtiges Update für %1 ist verfügbar!</translation>
    </message>
    <message>
        <source>A new version of %1 is available!</source>
        <translation>Eine neue Version von %1 ist verfügbar!</translation>
    </message>
    <message>
        <source>Do you want to download and install the update now?</source>
        <translation>Möchten Sie das Update jetzt herunterladen und installieren?</translation>
    </message>
    <message>
        <source>Skip This Version</source>
        <translation>Diese Version überspringen</translation>
    </message>
    <message>
        <source>Remind Me Later</source>
        <translation>Später erinnern</translation>
    </message>
    <message>
        <source>Install Update</source>
        <translation>Update installieren</translation>
    </message>
</context>
</TS>
