#include "vekOsTrayIcon_Linux.h"

// No notification area is driven on Linux: every operation is empty.

void vekOsTrayIconImpl::Initialize()
{
}

void vekOsTrayIconImpl::Shutdown()
{
}

void vekOsTrayIconImpl::Udpate(vekOsTrayIcon::IconData*)
{
}

void vekOsTrayIconImpl::ShowNotification(const std::string&, const std::string&)
{
}

void vekOsTrayIconImpl::ShowNotification(const std::string&, const std::string&, vekOsTrayIcon::IconData*)
{
}

void vekOsTrayIconImpl::ShowNotification(const std::string&, const std::string&, vekOsTrayIcon::eSystemIcon)
{
}

void vekOsTrayIconImpl::ClearNotification()
{
}
