#include "downloadjob.h"

#include <tuple>

namespace KesHelper {

bool DownloadKey::operator<(const DownloadKey &other) const
{
    return std::tie(url, identifier, kind) < std::tie(other.url, other.identifier, other.kind);
}

bool DownloadKey::operator==(const DownloadKey &other) const
{
    return url == other.url && identifier == other.identifier && kind == other.kind;
}

DownloadJob::DownloadJob(const DownloadRequest &request, QObject *parent)
    : QObject(parent)
    , m_request(request)
{
    connect(this, &DownloadJob::finished, this, &QObject::deleteLater);
}

DownloadJob::~DownloadJob() = default;

} // namespace KesHelper
