#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <vekCore/HeaderMap.h>
#include <vekCore/Locks.h>
#include <vekCore/SmartPtr.h>
#include <vekHttp/HttpMessage.h>

#include "vekHttpServerExport.h"

class HttpServer;

// The folder of every traffic dump; its environment reference is expanded when a dump is written.
VEKHTTPSERVER_API extern const std::string DefaultPlatformFolder;

// A node of a listener tree.
class VEKHTTPSERVER_API IBuildAPI
{
public:
    // A node's child list, locked for as long as the view lives.
    class VEKHTTPSERVER_API Children : public SmartPtrTarget_ts
    {
    public:
        using List = std::vector<IBuildAPI*>;

        ~Children() override;

        List::iterator Begin() { return m_children->begin(); }
        List::iterator End() { return m_children->end(); }
        List::const_iterator Begin() const { return m_children->cbegin(); }
        List::const_iterator End() const { return m_children->cend(); }
        size_t Size() const { return m_children->size(); }

    private:
        friend class IBuildAPI;
        Children(List* children, AtomicLock* lock);

        List* m_children;
        AtomicLock* m_lock;
    };

    virtual bool InsecureAccessAllowed() const = 0;
    // The node accepts requests for paths below its own.
    virtual bool ResourceEnabled() const = 0;
    virtual std::wstring GetOperation() const = 0;
    virtual bool IsRegistered() const = 0;
    virtual std::wstring GetOperationURI() const = 0;
    // Null for a root.
    virtual IBuildAPI* GetParentBuilder() = 0;
    virtual void AddChild(IBuildAPI* child) = 0;
    virtual void RemoveChild(IBuildAPI* child) = 0;
    virtual bool HasChildren() = 0;
    virtual SmartPtr<Children> AccessChildren() = 0;

    // Appends the node's descendants in depth-first pre-order (only its children without
    // the flag). Every ancestor's child list stays locked while the walk is below it.
    static void BuildRecursiveTree(std::deque<IBuildAPI*>* nodes, IBuildAPI* node, bool recursive);

protected:
    IBuildAPI() = default;
    IBuildAPI(const IBuildAPI&) = default;
    IBuildAPI(IBuildAPI&&) = default;
    IBuildAPI& operator=(const IBuildAPI&) = default;
    IBuildAPI& operator=(IBuildAPI&&) = default;
    // Nodes are owned and destroyed as what they are, never through this interface.
    ~IBuildAPI() = default;

    SmartPtr<Children> ProvideChildren(std::vector<IBuildAPI*>* children, AtomicLock* lock);
};

// An HTTP resource: a piece of path, one handler per verb. The host derives from it,
// overrides the handlers it serves and removes the listener from its server before
// destroying it. Handlers run on several threads at once.
class VEKHTTPSERVER_API HttpListener : public IBuildAPI
{
public:
    // Any value other than 0 requires secure access.
    enum SecurityPolicy : int32_t
    {
        AllowInsecureAccess = 0,
        RequireSecureAccess = 1,
    };
    // Any value other than 1 disables sub-resources.
    enum RestPolicy : int32_t
    {
        RestDisabled = 0,
        RestEnabled = 1,
    };

    // Does not join the parent's children: Register or AddToParent does.
    HttpListener(SecurityPolicy securityPolicy, RestPolicy restPolicy, const std::wstring& operation,
                 IBuildAPI* parent);
    // A copy has a free child lock of its own and is neither a child nor registered anywhere.
    HttpListener(const HttpListener& other);
    HttpListener& operator=(const HttpListener& other);

    bool InsecureAccessAllowed() const override;
    bool ResourceEnabled() const override;
    std::wstring GetOperation() const override;
    bool IsRegistered() const override;
    std::wstring GetOperationURI() const override;
    IBuildAPI* GetParentBuilder() override;
    void AddChild(IBuildAPI* child) override;
    void RemoveChild(IBuildAPI* child) override;
    bool HasChildren() override;
    SmartPtr<Children> AccessChildren() override;

    // Leaves neither the parent nor the server.
    virtual ~HttpListener();

    // One handler per verb, in the order of the verbs' values; each answers with
    // HandleVerb_Default unless overridden.
    virtual void HandleVerb_GET(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_HEAD(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_POST(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_PUT(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_DELETE(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_TRACE(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_CONNECT(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_TRACK(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_MOVE(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_COPY(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_PROPFIND(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_PROPPATCH(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_MKCOL(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_LOCK(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_UNLOCK(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_SEARCH(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_VEKMAP(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_VEKPARAMS(SmartPtr<HttpMessage> message);
    virtual void HandleVerb_VEKREVERT(SmartPtr<HttpMessage> message);

    void SetParent(IBuildAPI* parent);
    void AddToParent();
    void RemoveFromParent();

    // Joins the parent, computes the operation URI and registers with the server.
    bool Register(SmartPtr<HttpServer> server);
    // Leaves the parent and the server; false only when the server refuses.
    bool Remove(SmartPtr<HttpServer> server);

    // The three do nothing while the listener is registered.
    void OverrideOperation(const std::wstring& operation);
    void OverrideSecurityPolicy(SecurityPolicy securityPolicy);
    void OverrideRestPolicy(RestPolicy restPolicy);

    // A flag for the host; the library does not read it.
    void SuppressRegisterLogging();
    void EnableRegisterLogging();
    bool IsRegisterLoggingSuppressed() const;

    bool IsWebSocketEnabled() const;

    // Added to every answer; set before registering.
    void AddStandardHeader(const std::string& name, const std::string& value);
    // Dumps every request URL, request body and response body under DefaultPlatformFolder.
    void EnableDumpAllComms();

    // Dumps, standard headers and the verb's handler. The body is complete and decrypted.
    void HandleRequest(SmartPtr<HttpMessage> message);

    // Writes the bytes to the file in text mode, making its folders; true when all went well.
    static bool WriteDumpFile(const std::string& path, const char* bytes, size_t count);

protected:
    // 405 with no caching and a text naming the verb.
    void HandleVerb_Default(SmartPtr<HttpMessage> message);

private:
    std::wstring m_operation;
    std::wstring m_operationURI;
    StandardHeaderMap m_standardHeaders;
    std::vector<IBuildAPI*> m_children;
    AtomicLock m_childrenLock{0};
    IBuildAPI* m_parent;
    bool m_isRegistered = false;
    bool m_insecureAccessAllowed;
    bool m_resourceEnabled;
    bool m_webSocketEnabled = false;
    bool m_registerLoggingSuppressed = false;
    bool m_dumpAllComms = false;
};
