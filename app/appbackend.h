#pragma once

#include <functional>

#include "apibackend.h"

namespace KesHelper {

class LaunchService;

// The local API's backend in the helper: launches and task requests go to the launch service,
// diagnostics and saved settings to the application. Main thread.
class AppBackend final : public ApiBackend
{
public:
    struct Application
    {
        std::function<QJsonObject()> diagnostics; // the application's part of the document
        std::function<void()> settingsSaved;
    };

    AppBackend(LaunchService *launches, Application application);

    void launch(const LaunchRequest &request, ApiReply reply) override;
    void heartbeat(const TaskRequest &request, ApiReply reply) override;
    void taskStatus(const TaskRequest &request, ApiReply reply) override;
    void taskList(const TaskScope &scope, ApiReply reply) override;
    void taskStop(const TaskRequest &request, ApiReply reply) override;
    void taskEvents(const TaskEventsRequest &request, ApiReply reply) override;
    void diagnostics(ApiReply reply) override;
    void settingsSaved() override;

private:
    LaunchService *m_launches;
    Application m_application;
};

} // namespace KesHelper
