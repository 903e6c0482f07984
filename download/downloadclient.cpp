#include "downloadclient.h"

namespace KesHelper {

DownloadClient::DownloadClient(QObject *parent)
    : QObject(parent)
{
}

DownloadClient::~DownloadClient() = default;

} // namespace KesHelper
