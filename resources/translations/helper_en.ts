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
</context>
</TS>
