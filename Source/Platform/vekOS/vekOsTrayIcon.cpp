/*
 * Keeps a tray icon's named images and menu items, and passes drawing and notifications to an
 * implementation object that it owns. AddIcon only stores data; UpdateIcon looks it up and hands
 * it to the implementation. AddMenuItem files each item under a fresh id, and HandleMenuClick uses
 * that id to find the callback. The counters behind both kinds of id are shared by all tray icons.
 */
#include "vekOsTrayIcon.h"

#include "Linux/vekOsTrayIcon_Linux.h"

namespace
{
constexpr int64_t c_firstTrayUid = 3001;
constexpr int64_t c_firstMenuUid = 5001;
const char* const c_defaultIconName = "default";
} // namespace

// fetch_add returns the old value, so from 0 the first tray icon gets uid 3001 and the next 3002.
std::atomic<int64_t> vekOsTrayIcon::s_uidBase{0};
std::atomic<int64_t> vekOsTrayIcon::s_menuUidBase{0};

// The implementation receives this before m_uid, m_icons and m_menu are constructed, so its
// constructor must not use them.
vekOsTrayIcon::vekOsTrayIcon()
    : m_impl(new vekOsTrayIconImpl(this)), m_uid(s_uidBase.fetch_add(1) + c_firstTrayUid)
{
}

vekOsTrayIcon::~vekOsTrayIcon()
{
    delete m_impl;
}

void vekOsTrayIcon::Initialize()
{
    m_impl->Initialize();
}

void vekOsTrayIcon::Shutdown()
{
    m_impl->Shutdown();
}

void vekOsTrayIcon::AddIcon(const std::string& name, void* handle, const std::string& tooltip)
{
    // An existing entry keeps the spelling it was first added under.
    IconData& data = m_icons[name];
    data.m_handle = handle;
    data.m_tooltip = tooltip;
}

vekOsTrayIcon::IconData* vekOsTrayIcon::GetIconData(const std::string& name)
{
    const auto found = m_icons.find(name);
    // Rehashing an unordered_map does not move its elements, so this pointer survives later
    // AddIcon calls.
    return found == m_icons.end() ? nullptr : &found->second;
}

void vekOsTrayIcon::UpdateIcon(const std::string& name)
{
    if (IconData* data = GetIconData(name))
        m_impl->Udpate(data);
}

void vekOsTrayIcon::UpdateIcon()
{
    UpdateIcon(c_defaultIconName);
}

void vekOsTrayIcon::AddMenuItem(const std::string& text, IMenuCallback* callback)
{
    const int64_t id = s_menuUidBase.fetch_add(1) + c_firstMenuUid;
    m_menu[id] = MenuItem{text, id, callback};
}

void vekOsTrayIcon::HandleMenuClick(long id)
{
    const auto found = m_menu.find(id);
    // An item added with a null callback stays in the menu, but its clicks do nothing.
    if (found == m_menu.end() || !found->second.m_callback)
        return;
    found->second.m_callback->OnMenuItemClicked(id);
}

void vekOsTrayIcon::ShowNotification(const std::string& title, const std::string& text)
{
    m_impl->ShowNotification(title, text);
}

void vekOsTrayIcon::ShowNotification(const std::string& title, const std::string& text, eSystemIcon icon)
{
    m_impl->ShowNotification(title, text, icon);
}

void vekOsTrayIcon::ShowNotification(const std::string& title, const std::string& text, const std::string& name)
{
    // Without an entry of that name, no notification is requested.
    if (IconData* data = GetIconData(name))
        m_impl->ShowNotification(title, text, data);
}

void vekOsTrayIcon::ClearNotification()
{
    m_impl->ClearNotification();
}
