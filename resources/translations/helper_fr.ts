<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>KesHelper::ApiWorker</name>
    <message>
        <source>Kestrovia Helper Control Panel</source>
        <comment>webpage</comment>
        <translation>Panneau de configuration de Kestrovia Helper</translation>
    </message>
    <message>
        <source>Version</source>
        <comment>webpage</comment>
        <translatorcomment>The same word in French.</translatorcomment>
        <translation>Version</translation>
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
        <translation>Adresse de mise à jour personnalisée</translation>
    </message>
    <message>
        <source>Update Interval</source>
        <comment>webpage</comment>
        <translation>Intervalle des mises à jour</translation>
    </message>
    <message>
        <source>Save Settings</source>
        <comment>webpage</comment>
        <translation>Enregistrer les paramètres</translation>
    </message>
    <message>
        <source>Helper settings updated.</source>
        <comment>webpage</comment>
        <translation>Les paramètres ont été enregistrés.</translation>
    </message>
    <message>
        <source>Error updating Helper settings!</source>
        <comment>webpage</comment>
        <translation>Erreur lors de la mise à jour des paramètres !</translation>
    </message>
    <message>
        <source>Logger</source>
        <comment>webpage</comment>
        <translation>Journalisation</translation>
    </message>
    <message>
        <source>Log Location</source>
        <comment>webpage</comment>
        <translation>Emplacement du journal</translation>
    </message>
    <message>
        <source>Log Level</source>
        <comment>webpage</comment>
        <translation>Niveau de journalisation</translation>
    </message>
    <message>
        <source>en</source>
        <comment>webpage</comment>
        <translatorcomment>The language tag of this translation, for the page's lang attribute.</translatorcomment>
        <translation>fr</translation>
    </message>
    <message>
        <source>Seconds between two checks; -1 never checks.</source>
        <comment>webpage</comment>
        <translation>Secondes entre deux vérifications ; -1 : jamais.</translation>
    </message>
    <message>
        <source>Kind of Installation</source>
        <comment>webpage</comment>
        <translation>Type d'installation</translation>
    </message>
    <message>
        <source>System-wide, updated by the system's package manager</source>
        <comment>webpage</comment>
        <translation>Pour tout le système, mis à jour par le gestionnaire de paquets</translation>
    </message>
    <message>
        <source>For this user only, updates itself</source>
        <comment>webpage</comment>
        <translation>Pour cet utilisateur uniquement, se met à jour lui-même</translation>
    </message>
    <message>
        <source>Connection</source>
        <comment>webpage</comment>
        <translation>Connexion</translation>
    </message>
    <message>
        <source>Port</source>
        <comment>webpage</comment>
        <translatorcomment>The same word in French.</translatorcomment>
        <translation>Port</translation>
    </message>
    <message>
        <source>Encryption</source>
        <comment>webpage</comment>
        <translation>Chiffrement</translation>
    </message>
    <message>
        <source>Encrypted (https)</source>
        <comment>webpage</comment>
        <translation>Connexion chiffrée (https)</translation>
    </message>
    <message>
        <source>Not encrypted (http)</source>
        <comment>webpage</comment>
        <translation>Connexion non chiffrée (http)</translation>
    </message>
    <message>
        <source>Allowed Sites</source>
        <comment>webpage</comment>
        <translation>Sites autorisés</translation>
    </message>
    <message>
        <source>No other sites</source>
        <comment>webpage</comment>
        <translation>Aucun autre site</translation>
    </message>
    <message>
        <source>The control panel's own address is always allowed.</source>
        <comment>webpage</comment>
        <translation>L'adresse de ce panneau de configuration est toujours autorisée.</translation>
    </message>
    <message>
        <source>Set by Your Administrator</source>
        <comment>webpage</comment>
        <translation>Défini par votre administrateur</translation>
    </message>
    <message>
        <source>Policy File</source>
        <comment>webpage</comment>
        <translation>Fichier de stratégie</translation>
    </message>
    <message>
        <source>Locked by your administrator</source>
        <comment>webpage</comment>
        <translation>Verrouillé par votre administrateur</translation>
    </message>
    <message>
        <source>Update Feed</source>
        <comment>webpage</comment>
        <translation>Source des mises à jour</translation>
    </message>
    <message>
        <source>Crash Reports</source>
        <comment>webpage</comment>
        <translation>Rapports de plantage</translation>
    </message>
    <message>
        <source>Anonymous Statistics</source>
        <comment>webpage</comment>
        <translation>Statistiques anonymes</translation>
    </message>
    <message>
        <source>Control Panel</source>
        <comment>webpage</comment>
        <translation>Panneau de configuration</translation>
    </message>
    <message>
        <source>Package Cache Limit</source>
        <comment>webpage</comment>
        <translation>Taille maximale du cache des paquets</translation>
    </message>
    <message>
        <source>On</source>
        <comment>webpage</comment>
        <translation>Activé</translation>
    </message>
    <message>
        <source>Off</source>
        <comment>webpage</comment>
        <translation>Désactivé</translation>
    </message>
    <message>
        <source>Never</source>
        <comment>webpage</comment>
        <translation>Jamais</translation>
    </message>
    <message>
        <source>No limit</source>
        <comment>webpage</comment>
        <translation>Aucune limite</translation>
    </message>
    <message>
        <source>%1 seconds</source>
        <comment>webpage</comment>
        <translation>%1 secondes</translation>
    </message>
    <message>
        <source>%1 MiB</source>
        <comment>webpage</comment>
        <translation>%1 Mio</translation>
    </message>
    <message>
        <source>Tasks</source>
        <comment>webpage</comment>
        <translation>Tâches</translation>
    </message>
    <message>
        <source>Task ID</source>
        <comment>webpage</comment>
        <translation>Identifiant</translation>
    </message>
    <message>
        <source>Application</source>
        <comment>webpage</comment>
        <translatorcomment>The same word in French.</translatorcomment>
        <translation>Application</translation>
    </message>
    <message>
        <source>Started by</source>
        <comment>webpage</comment>
        <translation>Lancée par</translation>
    </message>
    <message>
        <source>State</source>
        <comment>webpage</comment>
        <translation>État</translation>
    </message>
    <message>
        <source>Process</source>
        <comment>webpage</comment>
        <translation>Processus</translation>
    </message>
    <message>
        <source>Age</source>
        <comment>webpage</comment>
        <translation>Âge</translation>
    </message>
    <message>
        <source>Stop</source>
        <comment>webpage</comment>
        <translation>Arrêter</translation>
    </message>
    <message>
        <source>No tasks</source>
        <comment>webpage</comment>
        <translation>Aucune tâche</translation>
    </message>
    <message>
        <source>A program on this computer</source>
        <comment>webpage</comment>
        <translation>Un programme de cet ordinateur</translation>
    </message>
    <message>
        <source>Starting</source>
        <comment>webpage</comment>
        <translation>Démarrage</translation>
    </message>
    <message>
        <source>Running</source>
        <comment>webpage</comment>
        <translation>En cours</translation>
    </message>
    <message>
        <source>Stopping</source>
        <comment>webpage</comment>
        <translation>Arrêt en cours</translation>
    </message>
    <message>
        <source>Ended</source>
        <comment>webpage</comment>
        <translation>Terminée</translation>
    </message>
    <message>
        <source>The task could not be stopped.</source>
        <comment>webpage</comment>
        <translation>La tâche n'a pas pu être arrêtée.</translation>
    </message>
    <message>
        <source>Refused Requests</source>
        <comment>webpage</comment>
        <translation>Requêtes refusées</translation>
    </message>
    <message>
        <source>Time</source>
        <comment>webpage</comment>
        <translation>Heure</translation>
    </message>
    <message>
        <source>Kind</source>
        <comment>webpage</comment>
        <translation>Type</translation>
    </message>
    <message>
        <source>From</source>
        <comment>webpage</comment>
        <translation>Provenance</translation>
    </message>
    <message>
        <source>Request</source>
        <comment>webpage</comment>
        <translation>Requête</translation>
    </message>
    <message>
        <source>Count</source>
        <comment>webpage</comment>
        <translation>Nombre</translation>
    </message>
    <message>
        <source>No refused requests</source>
        <comment>webpage</comment>
        <translation>Aucune requête refusée</translation>
    </message>
    <message>
        <source>Browser navigation</source>
        <comment>webpage</comment>
        <translation>Navigation du navigateur</translation>
    </message>
    <message>
        <source>No Fetch Metadata</source>
        <comment>webpage</comment>
        <translation>Sans métadonnées Fetch</translation>
    </message>
    <message>
        <source>Another user's program</source>
        <comment>webpage</comment>
        <translation>Programme d'un autre utilisateur</translation>
    </message>
    <message>
        <source>No origin</source>
        <comment>webpage</comment>
        <translation>Sans origine</translation>
    </message>
    <message>
        <source>%1 s</source>
        <comment>webpage</comment>
        <translatorcomment>The same unit symbol in French.</translatorcomment>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 min %2 s</source>
        <comment>webpage</comment>
        <translatorcomment>The same unit symbols in French.</translatorcomment>
        <translation>%1 min %2 s</translation>
    </message>
    <message>
        <source>%1 h %2 min</source>
        <comment>webpage</comment>
        <translatorcomment>The same unit symbols in French.</translatorcomment>
        <translation>%1 h %2 min</translation>
    </message>
    <message>
        <source>The tasks and refused requests cannot be read.</source>
        <comment>webpage</comment>
        <translation>Les tâches et les requêtes refusées ne peuvent pas être lues.</translation>
    </message>
</context>
<context>
    <name>UpdateDialog</name>
    <message>
        <source>Software Update</source>
        <translation>Mise à jour du logiciel</translation>
    </message>
    <message>
        <source>Initializing</source>
        <translation>Initialisation</translation>
    </message>
    <message>
        <source>Downloading update...</source>
        <translation>Téléchargement de la mise à jour...</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Échec du téléchargement</translation>
    </message>
    <message>
        <source>Ready to Install</source>
        <translation>Prêt pour l'installation</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>Installation en cours...</translation>
    </message>
    <message>
        <source>Install failed!</source>
        <translation>Échec de l'installation !</translation>
    </message>
    <message>
        <source>Update failed with error %1</source>
        <translation>Échec de la mise à jour (erreur %1)</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
    <message>
        <source>Install and Relaunch</source>
        <translation>Installer et relancer</translation>
    </message>
</context>
<context>
    <name>UserNotification</name>
    <message>
        <source>Software Update</source>
        <translation>Mise à jour du logiciel</translation>
    </message>
    <message>
        <source>An important update of %1 is available!</source>
        <translation>Une mise à jour importante de %1 est disponible !</translation>
    </message>
    <message>
        <source>A new version of %1 is available!</source>
        <translation>Une nouvelle version de %1 est disponible !</translation>
    </message>
    <message>
        <source>Do you want to download and install the update now?</source>
        <translation>Voulez-vous télécharger et installer la mise à jour maintenant ?</translation>
    </message>
    <message>
        <source>Skip This Version</source>
        <translation>Ignorer cette version</translation>
    </message>
    <message>
        <source>Remind Me Later</source>
        <translation>Me le rappeler plus tard</translation>
    </message>
    <message>
        <source>Install Update</source>
        <translation>Installer la mise à jour</translation>
    </message>
</context>
</TS>
