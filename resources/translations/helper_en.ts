<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>KesHelper::ApiWorker</name>
    <message>
        <source>Kestrovia Helper Control Panel</source>
        <comment>webpage</comment>
        <translation>Kestrovia Helper Control Panel</translation>
    </message>
    <message>
        <source>Version</source>
        <comment>webpage</comment>
        <translation>Version</translation>
    </message>
    <message>
        <source>Updates</source>
        <comment>webpage</comment>
        <translation>Updates</translation>
    </message>
    <message>
        <source>Include Beta Builds</source>
        <comment>webpage</comment>
        <translation>Include Beta Builds</translation>
    </message>
    <message>
        <source>Update URL Override</source>
        <comment>webpage</comment>
        <translation>Update URL Override</translation>
    </message>
    <message>
        <source>Update Interval</source>
        <comment>webpage</comment>
        <translation>Update Interval</translation>
    </message>
    <message>
        <source>Save Settings</source>
        <comment>webpage</comment>
        <translation>Save Settings</translation>
    </message>
    <message>
        <source>Helper settings updated.</source>
        <comment>webpage</comment>
        <translation>Helper settings updated.</translation>
    </message>
    <message>
        <source>Error updating Helper settings!</source>
        <comment>webpage</comment>
        <translation>Error updating Helper settings!</translation>
    </message>
    <message>
        <source>Logger</source>
        <comment>webpage</comment>
        <translation>Logger</translation>
    </message>
    <message>
        <source>Log Location</source>
        <comment>webpage</comment>
        <translation>Log Location</translation>
    </message>
    <message>
        <source>Log Level</source>
        <comment>webpage</comment>
        <translation>Log Level</translation>
    </message>
    <message>
        <source>en</source>
        <comment>webpage</comment>
        <translatorcomment>The language tag of this translation, for the page's lang attribute.</translatorcomment>
        <translation>en</translation>
    </message>
    <message>
        <source>Seconds between two checks; -1 never checks.</source>
        <comment>webpage</comment>
        <translation>Seconds between two checks; -1 never checks.</translation>
    </message>
    <message>
        <source>Kind of Installation</source>
        <comment>webpage</comment>
        <translation>Kind of Installation</translation>
    </message>
    <message>
        <source>System-wide, updated by the system's package manager</source>
        <comment>webpage</comment>
        <translation>System-wide, updated by the system's package manager</translation>
    </message>
    <message>
        <source>For this user only, updates itself</source>
        <comment>webpage</comment>
        <translation>For this user only, updates itself</translation>
    </message>
    <message>
        <source>Connection</source>
        <comment>webpage</comment>
        <translation>Connection</translation>
    </message>
    <message>
        <source>Port</source>
        <comment>webpage</comment>
        <translation>Port</translation>
    </message>
    <message>
        <source>Encryption</source>
        <comment>webpage</comment>
        <translation>Encryption</translation>
    </message>
    <message>
        <source>Encrypted (https)</source>
        <comment>webpage</comment>
        <translation>Encrypted (https)</translation>
    </message>
    <message>
        <source>Not encrypted (http)</source>
        <comment>webpage</comment>
        <translation>Not encrypted (http)</translation>
    </message>
    <message>
        <source>Allowed Sites</source>
        <comment>webpage</comment>
        <translation>Allowed Sites</translation>
    </message>
    <message>
        <source>No other sites</source>
        <comment>webpage</comment>
        <translation>No other sites</translation>
    </message>
    <message>
        <source>The control panel's own address is always allowed.</source>
        <comment>webpage</comment>
        <translation>The control panel's own address is always allowed.</translation>
    </message>
    <message>
        <source>Set by Your Administrator</source>
        <comment>webpage</comment>
        <translation>Set by Your Administrator</translation>
    </message>
    <message>
        <source>Policy File</source>
        <comment>webpage</comment>
        <translation>Policy File</translation>
    </message>
    <message>
        <source>Locked by your administrator</source>
        <comment>webpage</comment>
        <translation>Locked by your administrator</translation>
    </message>
    <message>
        <source>Update Feed</source>
        <comment>webpage</comment>
        <translation>Update Feed</translation>
    </message>
    <message>
        <source>Crash Reports</source>
        <comment>webpage</comment>
        <translation>Crash Reports</translation>
    </message>
    <message>
        <source>Anonymous Statistics</source>
        <comment>webpage</comment>
        <translation>Anonymous Statistics</translation>
    </message>
    <message>
        <source>Control Panel</source>
        <comment>webpage</comment>
        <translation>Control Panel</translation>
    </message>
    <message>
        <source>Package Cache Limit</source>
        <comment>webpage</comment>
        <translation>Package Cache Limit</translation>
    </message>
    <message>
        <source>On</source>
        <comment>webpage</comment>
        <translation>On</translation>
    </message>
    <message>
        <source>Off</source>
        <comment>webpage</comment>
        <translation>Off</translation>
    </message>
    <message>
        <source>Never</source>
        <comment>webpage</comment>
        <translation>Never</translation>
    </message>
    <message>
        <source>No limit</source>
        <comment>webpage</comment>
        <translation>No limit</translation>
    </message>
    <message>
        <source>%1 seconds</source>
        <comment>webpage</comment>
        <translation>%1 seconds</translation>
    </message>
    <message>
        <source>%1 MiB</source>
        <comment>webpage</comment>
        <translation>%1 MiB</translation>
    </message>
    <message>
        <source>Tasks</source>
        <comment>webpage</comment>
        <translation>Tasks</translation>
    </message>
    <message>
        <source>Task ID</source>
        <comment>webpage</comment>
        <translation>Task ID</translation>
    </message>
    <message>
        <source>Application</source>
        <comment>webpage</comment>
        <translation>Application</translation>
    </message>
    <message>
        <source>Started by</source>
        <comment>webpage</comment>
        <translation>Started by</translation>
    </message>
    <message>
        <source>State</source>
        <comment>webpage</comment>
        <translation>State</translation>
    </message>
    <message>
        <source>Process</source>
        <comment>webpage</comment>
        <translation>Process</translation>
    </message>
    <message>
        <source>Age</source>
        <comment>webpage</comment>
        <translation>Age</translation>
    </message>
    <message>
        <source>Stop</source>
        <comment>webpage</comment>
        <translation>Stop</translation>
    </message>
    <message>
        <source>No tasks</source>
        <comment>webpage</comment>
        <translation>No tasks</translation>
    </message>
    <message>
        <source>A program on this computer</source>
        <comment>webpage</comment>
        <translation>A program on this computer</translation>
    </message>
    <message>
        <source>Starting</source>
        <comment>webpage</comment>
        <translation>Starting</translation>
    </message>
    <message>
        <source>Running</source>
        <comment>webpage</comment>
        <translation>Running</translation>
    </message>
    <message>
        <source>Stopping</source>
        <comment>webpage</comment>
        <translation>Stopping</translation>
    </message>
    <message>
        <source>Ended</source>
        <comment>webpage</comment>
        <translation>Ended</translation>
    </message>
    <message>
        <source>The task could not be stopped.</source>
        <comment>webpage</comment>
        <translation>The task could not be stopped.</translation>
    </message>
    <message>
        <source>Refused Requests</source>
        <comment>webpage</comment>
        <translation>Refused Requests</translation>
    </message>
    <message>
        <source>Time</source>
        <comment>webpage</comment>
        <translation>Time</translation>
    </message>
    <message>
        <source>Kind</source>
        <comment>webpage</comment>
        <translation>Kind</translation>
    </message>
    <message>
        <source>From</source>
        <comment>webpage</comment>
        <translation>From</translation>
    </message>
    <message>
        <source>Request</source>
        <comment>webpage</comment>
        <translation>Request</translation>
    </message>
    <message>
        <source>Count</source>
        <comment>webpage</comment>
        <translation>Count</translation>
    </message>
    <message>
        <source>No refused requests</source>
        <comment>webpage</comment>
        <translation>No refused requests</translation>
    </message>
    <message>
        <source>Browser navigation</source>
        <comment>webpage</comment>
        <translation>Browser navigation</translation>
    </message>
    <message>
        <source>No Fetch Metadata</source>
        <comment>webpage</comment>
        <translation>No Fetch Metadata</translation>
    </message>
    <message>
        <source>Another user's program</source>
        <comment>webpage</comment>
        <translation>Another user's program</translation>
    </message>
    <message>
        <source>No origin</source>
        <comment>webpage</comment>
        <translation>No origin</translation>
    </message>
    <message>
        <source>%1 s</source>
        <comment>webpage</comment>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 min %2 s</source>
        <comment>webpage</comment>
        <translation>%1 min %2 s</translation>
    </message>
    <message>
        <source>%1 h %2 min</source>
        <comment>webpage</comment>
        <translation>%1 h %2 min</translation>
    </message>
    <message>
        <source>The tasks and refused requests cannot be read.</source>
        <comment>webpage</comment>
        <translation>The tasks and refused requests cannot be read.</translation>
    </message>
</context>
</TS>
