#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include <vekCore/StringKeys.h>

#include "vekOSExport.h"

class vekOsTrayIconImpl;

// A notification-area icon: named images with tooltips, a context menu whose items call
// back into the host, and balloon notifications. The Linux back-end draws nothing, so
// there the class keeps the icons and menu items, and a menu callback runs when the host
// reports a click through HandleMenuClick. Calls on one tray icon must not overlap; ids
// are unique within the process.
class VEKOS_API vekOsTrayIcon
{
public:
    class IMenuCallback
    {
    public:
        virtual void OnMenuItemClicked(int64_t id) = 0;

    protected:
        ~IMenuCallback() = default;
    };

    enum eSystemIcon
    {
        eSystemIcon_None = 0,
        eSystemIcon_Info,
        eSystemIcon_Warning,
        eSystemIcon_Error,
    };

    struct IconData
    {
        void* m_handle; // the host's image, never dereferenced here
        std::string m_tooltip;
    };

    struct MenuItem
    {
        std::string m_text;
        int64_t m_id;
        IMenuCallback* m_callback; // not owned
    };

    vekOsTrayIcon();
    virtual ~vekOsTrayIcon();
    vekOsTrayIcon(const vekOsTrayIcon&) = delete;
    vekOsTrayIcon& operator=(const vekOsTrayIcon&) = delete;

    void Initialize();
    void Shutdown();

    // Replaces the data of an entry of that name in any letter case, else adds one.
    void AddIcon(const std::string& name, void* handle, const std::string& tooltip);
    // Null when no entry has that name; valid until the tray icon is destroyed.
    IconData* GetIconData(const std::string& name);
    void UpdateIcon(const std::string& name);
    // The icon named "default".
    void UpdateIcon();

    // The item's id reaches the host with its first click.
    void AddMenuItem(const std::string& text, IMenuCallback* callback);
    // Calls the callback of the item with that id; an unknown id does nothing.
    void HandleMenuClick(long id);

    void ShowNotification(const std::string& title, const std::string& text);
    void ShowNotification(const std::string& title, const std::string& text, eSystemIcon icon);
    void ShowNotification(const std::string& title, const std::string& text, const std::string& name);
    void ClearNotification();

    int64_t GetUid() const { return m_uid; }

    static std::atomic<int64_t> s_uidBase;
    static std::atomic<int64_t> s_menuUidBase;

private:
    vekOsTrayIconImpl* m_impl;
    int64_t m_uid;
    std::unordered_map<std::string, IconData, StringAHashI, StringACompareI> m_icons;
    std::map<int64_t, MenuItem> m_menu;
};
