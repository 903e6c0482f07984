<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>KesHelper::ApiWorker</name>
    <message>
        <source>Kestrovia Helper Control Panel</source>
        <comment>webpage</comment>
        <translation>Panneau de contrôle d'aide Kestrovia</translation>
    </message>
    <message>
        <source>Version</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updates</source>
        <comment>webpage</comment>
        <translation>Mises à jour</translation>
    </message>
    <message>
        <source>Include Beta Builds</source>
        <comment>webpage</comment>
        <translation>Inclure les versions bêta</translation>
    </message>
    <message>
        <source>Update URL Override</source>
        <comment>webpage</comment>
        <translation>URL de substitution de la mise à jour</translation>
    </message>
    <message>
        <source>Update Interval</source>
        <comment>webpage</comment>
        <translation>Interval de mise à jour</translation>
    </message>
    <message>
        <source>Save Settings</source>
        <comment>webpage</comment>
        <translation>Sauvegarder les paramètres</translation>
    </message>
    <message>
        <source>Helper settings updated.</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error updating Helper settings!</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Logger</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log Location</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log Level</source>
        <comment>webpage</comment>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
