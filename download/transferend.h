#pragma once

#include <QList>
#include <QNetworkReply>
#include <QSslError>
#include <QString>
#include <QUrl>

namespace KesHelper {

class ReplyFileWriter;

// How a finished transfer ended, decided in this one place for every kind of download: the launch
// downloads here and the installer and release-notes downloads of the update dialogs.
struct TransferEnd
{
    enum Kind {
        Complete,
        WriteFailed, // the file could not be written, or the answer outgrew what it may hold
        Guarded, // the guard ended it: no byte for too long, or larger than allowed
        NoBody, // nothing that counts as a body arrived
        Failed, // the network or the server failed it
        Redirected, // a 3xx answer that is no redirect to follow (a refused one fails the reply)
    };

    Kind kind = Complete;
    // For an installer's done(): the reply's code, or the one that stands for the failure.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;

    bool failed() const { return kind != Complete; }
};

// hasBody: whether what arrived counts as a body for this kind of download; missing says what it
// lacks otherwise. An error answer or a redirect is reported as such, whatever its body.
TransferEnd transferEnd(QNetworkReply *reply, const QUrl &url, const ReplyFileWriter *writer, bool hasBody,
                        const char *missing = "no body");

// Certificate errors are never ignored: each real one is logged, and the transfer fails.
void logSslErrors(const QList<QSslError> &errors);

} // namespace KesHelper
