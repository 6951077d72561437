#pragma once

#include <string>

#include "../vekOsTrayIcon.h"

// What a tray icon shows on screen; the Linux back-end shows nothing.
class vekOsTrayIconImpl
{
public:
    explicit vekOsTrayIconImpl(vekOsTrayIcon* owner) : m_owner(owner) {}
    virtual ~vekOsTrayIconImpl() = default;

    void Initialize();
    void Shutdown();
    void Udpate(vekOsTrayIcon::IconData* data);
    void ShowNotification(const std::string& title, const std::string& text);
    void ShowNotification(const std::string& title, const std::string& text, vekOsTrayIcon::IconData* data);
    void ShowNotification(const std::string& title, const std::string& text, vekOsTrayIcon::eSystemIcon icon);
    void ClearNotification();

private:
    vekOsTrayIcon* m_owner; // not owned
};
