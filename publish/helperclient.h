#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include "portrange.h"

namespace KesHelper {

// Talks to the helper of this user on its local API as a native tool (it says so in
// X-Kestrovia-Client), one request per connection.
//
// Who answers on 127.0.0.1 is asked of the kernel once the connection stands and before a byte
// is sent: only a listener of this user is this user's helper. Another user's program that took a
// port of the range first is skipped, so it never learns a manifest URL, arguments or a task id,
// nor feeds output back. That check is what authenticates the helper; its TLS certificate (often
// self-signed for 127.0.0.1) is therefore not checked against any root.
class HelperClient final
{
public:
    static constexpr char clientName[] = "kestrovia-publish";

    struct Address
    {
        quint16 port = 0;
        bool tls = false;
        QString version;
        QString build;

        bool isValid() const { return port != 0; }
        QString url() const;
    };

    struct Answer
    {
        enum Failure { None, NothingListens, NotThisUser, NoTls, NoAnswer };
        Failure failure = NoAnswer;
        QString error; // why no answer came
        int status = 0;
        QByteArray body;

        bool ok() const { return failure == None; }
    };

    // Returns true while the caller wants to go on waiting.
    using KeepWaiting = std::function<bool()>;

    // The first port of the range (the helper's: KESTROVIA_HELPER_PORT_RANGE, else 17210..17219)
    // where this user's helper answers its version document, over https, else http. notes tells
    // what else was found.
    static Address find(const PortRange &range, QStringList *notes);

    // Sends the request and reads the whole answer; waits as long as keepWaiting says so (null: up
    // to timeoutMs).
    static Answer exchange(const Address &address, const QByteArray &method, const QByteArray &target,
                           const QByteArray &formBody = QByteArray(), const KeepWaiting &keepWaiting = nullptr,
                           int timeoutMs = 10000);
};

} // namespace KesHelper
