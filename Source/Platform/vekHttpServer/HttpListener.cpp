/*
 * Implements the node of a tree of HTTP operations and the way it answers a request. Register
 * links a listener into its parent, joins the operations of its ancestors into the full URI and
 * hands itself to the server; Remove undoes this. HandleRequest then adds the standard headers,
 * picks the handler for the verb from a table and, if asked, writes the request and response to
 * dump files. The child list is guarded by a lock that a Children view holds for as long as it
 * lives.
 */
#include "HttpListener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <vekCore/Console.h>
#include <vekCore/Files.h>
#include <vekCore/TextHelpers.h>
#include <vekCore/Time.h>

#include "HttpServer.h"

// Written with doubled backslashes so that the runtime texts hold single ones.
const std::string DefaultPlatformFolder = "%localappdata%\\Kelmor Design\\Velmet\\Platform";

namespace
{
// The folder comes first, then the dump number that the files of one request share.
constexpr const char* c_requestUriDumpName = "%s\\request\\%llu.uri";
constexpr const char* c_requestDataDumpName = "%s\\request\\%llu.data";
constexpr const char* c_responseDataDumpName = "%s\\response\\%llu.data";
constexpr const char* c_addChildTrace = "%S registering %S";
constexpr const char* c_verbNotSupportedPrefix = "The verb: '";
constexpr const char* c_verbNotSupportedSuffix = "' is not supported for this operation.\r\n";

using VerbHandler = void (HttpListener::*)(SmartPtr<HttpMessage>);

// Indexed by verb value from eHttpVerb_GET on.
constexpr VerbHandler c_verbHandlers[] = {
    &HttpListener::HandleVerb_GET,       &HttpListener::HandleVerb_HEAD,     &HttpListener::HandleVerb_POST,
    &HttpListener::HandleVerb_PUT,       &HttpListener::HandleVerb_DELETE,   &HttpListener::HandleVerb_TRACE,
    &HttpListener::HandleVerb_CONNECT,   &HttpListener::HandleVerb_TRACK,    &HttpListener::HandleVerb_MOVE,
    &HttpListener::HandleVerb_COPY,      &HttpListener::HandleVerb_PROPFIND, &HttpListener::HandleVerb_PROPPATCH,
    &HttpListener::HandleVerb_MKCOL,     &HttpListener::HandleVerb_LOCK,     &HttpListener::HandleVerb_UNLOCK,
    &HttpListener::HandleVerb_SEARCH,    &HttpListener::HandleVerb_VEKMAP,   &HttpListener::HandleVerb_VEKPARAMS,
    &HttpListener::HandleVerb_VEKREVERT,
};
// The table is indexed by verb minus eHttpVerb_GET, so it needs 22 - 4 + 1 = 19 entries. This
// checks the count, not the order, which must follow eHttpVerb.
static_assert(sizeof(c_verbHandlers) / sizeof(c_verbHandlers[0]) == eHttpVerb_VEKREVERT - eHttpVerb_GET + 1,
              "one handler per verb from GET to VEKREVERT");

void DumpBody(const char* nameFormat, uint64_t dumpNumber, const SmartPtr<HttpMessageBuffer>& body)
{
    // A missing or empty body leaves no file.
    if (body && body->GetSize() > 0)
        HttpListener::WriteDumpFile(
            Format(nameFormat, DefaultPlatformFolder.c_str(), static_cast<unsigned long long>(dumpNumber)),
            body->GetContent(), body->GetSize());
}
} // namespace

// Takes the lock for the whole life of the view, so the list can't change under an iteration. The
// list and the lock are borrowed and must outlive the view.
IBuildAPI::Children::Children(List* children, AtomicLock* lock) : m_children(children), m_lock(lock)
{
    Atomic_Lock(m_lock);
}

IBuildAPI::Children::~Children()
{
    // The pointer is dropped while the lock is still held; unlocking comes last.
    m_children = nullptr;
    Atomic_Unlock(m_lock);
}

SmartPtr<IBuildAPI::Children> IBuildAPI::ProvideChildren(std::vector<IBuildAPI*>* children, AtomicLock* lock)
{
    return SmartPtr<Children>(new Children(children, lock));
}

// Appends the descendants of a node depth first, each child ahead of its own children; the node
// itself is left out. If A holds B and C, and B holds D, the result is B, D, C, or B, C without
// recursion.
void IBuildAPI::BuildRecursiveTree(std::deque<IBuildAPI*>* nodes, IBuildAPI* node, bool recursive)
{
    if (!nodes || !node)
        return;
    // The view lives through the recursion below, so a listener's child list stays locked while
    // its subtree is walked.
    SmartPtr<Children> children = node->AccessChildren();
    for (auto child = children->Begin(); child != children->End(); ++child)
    {
        nodes->push_back(*child);
        if (recursive)
            BuildRecursiveTree(nodes, *child, recursive);
    }
}

// Only stores the parent; the parent learns of this listener in AddToParent, which Register calls.
HttpListener::HttpListener(SecurityPolicy securityPolicy, RestPolicy restPolicy, const std::wstring& operation,
                           IBuildAPI* parent)
    : m_operation(operation), m_parent(parent), m_insecureAccessAllowed(securityPolicy == AllowInsecureAccess),
      m_resourceEnabled(restPolicy == RestEnabled)
{
}

// Copies all settings but not the lock, as each listener guards its own list. The child pointers
// are copied, not the children, and the parent's list doesn't gain the copy.
HttpListener::HttpListener(const HttpListener& other)
    : IBuildAPI(other), m_operation(other.m_operation), m_operationURI(other.m_operationURI),
      m_standardHeaders(other.m_standardHeaders), m_children(other.m_children), m_parent(other.m_parent),
      m_isRegistered(other.m_isRegistered), m_insecureAccessAllowed(other.m_insecureAccessAllowed),
      m_resourceEnabled(other.m_resourceEnabled), m_webSocketEnabled(other.m_webSocketEnabled),
      m_registerLoggingSuppressed(other.m_registerLoggingSuppressed), m_dumpAllComms(other.m_dumpAllComms)
{
}

HttpListener& HttpListener::operator=(const HttpListener& other)
{
    if (this == &other)
        return *this;
    m_operation = other.m_operation;
    m_operationURI = other.m_operationURI;
    m_standardHeaders = other.m_standardHeaders;
    m_children = other.m_children;
    m_parent = other.m_parent;
    m_isRegistered = other.m_isRegistered;
    m_insecureAccessAllowed = other.m_insecureAccessAllowed;
    m_resourceEnabled = other.m_resourceEnabled;
    m_webSocketEnabled = other.m_webSocketEnabled;
    m_registerLoggingSuppressed = other.m_registerLoggingSuppressed;
    m_dumpAllComms = other.m_dumpAllComms;
    return *this;
}

HttpListener::~HttpListener() = default;

bool HttpListener::InsecureAccessAllowed() const
{
    return m_insecureAccessAllowed;
}

bool HttpListener::ResourceEnabled() const
{
    return m_resourceEnabled;
}

std::wstring HttpListener::GetOperation() const
{
    return m_operation;
}

bool HttpListener::IsRegistered() const
{
    return m_isRegistered;
}

std::wstring HttpListener::GetOperationURI() const
{
    return m_operationURI;
}

IBuildAPI* HttpListener::GetParentBuilder()
{
    return m_parent;
}

void HttpListener::AddChild(IBuildAPI* child)
{
    // Held over both the search and the insertion, so two threads can't add the same child twice.
    AtomicScopeLock hold(m_childrenLock);
    // A child already listed is left alone, so registering a listener again doesn't double it. The
    // child must not be null, as its operation is read below.
    if (std::find(m_children.begin(), m_children.end(), child) != m_children.end())
        return;
    m_children.push_back(child);
    const std::wstring childOperation = child->GetOperation();
    Console::Debug(c_addChildTrace, m_operation.c_str(), childOperation.c_str());
}

void HttpListener::RemoveChild(IBuildAPI* child)
{
    AtomicScopeLock hold(m_childrenLock);
    auto found = std::find(m_children.begin(), m_children.end(), child);
    if (found != m_children.end())
        m_children.erase(found);
}

bool HttpListener::HasChildren()
{
    return !m_children.empty();
}

SmartPtr<IBuildAPI::Children> HttpListener::AccessChildren()
{
    // The caller holds the list's lock until the last reference to the view goes; keep it short,
    // because AddChild and RemoveChild on other threads wait for it.
    return ProvideChildren(&m_children, &m_childrenLock);
}

void HttpListener::SetParent(IBuildAPI* parent)
{
    m_parent = parent;
}

void HttpListener::AddToParent()
{
    if (m_parent)
        m_parent->AddChild(this);
}

void HttpListener::RemoveFromParent()
{
    if (!m_parent)
        return;
    m_parent->RemoveChild(this);
    // Cleared last, since the call above still needs it. A later Register builds the URI without
    // the former ancestors unless SetParent is called first.
    m_parent = nullptr;
}

bool HttpListener::Register(SmartPtr<HttpServer> server)
{
    AddToParent();
    std::wstring operationURI = m_operation;
    // Walks up to the root and puts each ancestor's operation in front: "/c" under "/b" under "/a"
    // grows from "/c" to "/b/c" to "/a/b/c". Ancestors must therefore have their final operation
    // and parent by now.
    for (IBuildAPI* ancestor = GetParentBuilder(); ancestor; ancestor = ancestor->GetParentBuilder())
        operationURI.insert(0, ancestor->GetOperation());
    // Stored before the server is given this listener, so that GetOperationURI already returns the
    // full path during RegisterListener.
    m_operationURI = operationURI;
    // A null server or a refusal gives false, but the link to the parent made above stays until
    // Remove.
    m_isRegistered = server && server->RegisterListener(this);
    return m_isRegistered;
}

bool HttpListener::Remove(SmartPtr<HttpServer> server)
{
    RemoveFromParent();
    // If the server refuses, the listener still counts as registered and the call can be repeated,
    // though it has already left its parent.
    if (m_isRegistered && server && !server->RemoveListener(this))
        return false;
    m_isRegistered = false;
    return true;
}

void HttpListener::OverrideOperation(const std::wstring& operation)
{
    // Ignored once registered, because m_operationURI was built from the old operation. The two
    // policy overrides below follow the same rule.
    if (!m_isRegistered)
        m_operation = operation;
}

void HttpListener::OverrideSecurityPolicy(SecurityPolicy securityPolicy)
{
    if (!m_isRegistered)
        m_insecureAccessAllowed = securityPolicy == AllowInsecureAccess;
}

void HttpListener::OverrideRestPolicy(RestPolicy restPolicy)
{
    if (!m_isRegistered)
        m_resourceEnabled = restPolicy == RestEnabled;
}

void HttpListener::SuppressRegisterLogging()
{
    m_registerLoggingSuppressed = true;
}

void HttpListener::EnableRegisterLogging()
{
    m_registerLoggingSuppressed = false;
}

bool HttpListener::IsRegisterLoggingSuppressed() const
{
    return m_registerLoggingSuppressed;
}

bool HttpListener::IsWebSocketEnabled() const
{
    return m_webSocketEnabled;
}

void HttpListener::AddStandardHeader(const std::string& name, const std::string& value)
{
    m_standardHeaders.Add(name, value);
}

void HttpListener::EnableDumpAllComms()
{
    m_dumpAllComms = true;
}

void HttpListener::HandleRequest(SmartPtr<HttpMessage> message)
{
    uint64_t dumpNumber = 0;
    if (m_dumpAllComms)
    {
        // Taken once per request, so the files of its URI, request body and response body carry
        // the same number and can be matched.
        dumpNumber = Time::GetPerformanceTime();
        const std::string& url = message->GetRequestURL();
        WriteDumpFile(Format(c_requestUriDumpName, DefaultPlatformFolder.c_str(),
                             static_cast<unsigned long long>(dumpNumber)),
                      url.data(), url.size());
        DumpBody(c_requestDataDumpName, dumpNumber, message->AccessRequestBody());
    }

    // Added ahead of the handler, which can still replace one through AddResponseHeaderUnique or
    // remove it through EraseResponseHeaders.
    for (const auto& [name, value] : m_standardHeaders)
        message->AddResponseHeader(name, value);

    // POST is 6, so it picks entry 6 - 4 = 2, HandleVerb_POST. OPTIONS (3) and the three non-verbs
    // lie below the range and go to HandleVerb_Default.
    const int verb = message->GetRequestVerb();
    if (verb >= eHttpVerb_GET && verb <= eHttpVerb_VEKREVERT)
        (this->*c_verbHandlers[verb - eHttpVerb_GET])(message);
    else
        HandleVerb_Default(message);

    // Runs after the handler has returned, so the file holds the body as it stands at that moment.
    if (m_dumpAllComms)
        DumpBody(c_responseDataDumpName, dumpNumber, message->AccessResponseBody());
}

void HttpListener::HandleVerb_Default(SmartPtr<HttpMessage> message)
{
    message->Respond(eHttpStatusCode_MethodNotAllowed);
    message->SetPolicy_NoCache();
    // Value 0 is eHttpMimeType_TextPlain.
    message->SetResponseType(static_cast<eHttpMimeType>(0));
    message->AddResponseHeader("Connection", "keep-alive");
    SmartPtr<HttpMessageBuffer> body = message->AccessResponseBody();
    // For PUT the text reads "The verb: 'PUT' is not supported for this operation."; a verb
    // outside the table is quoted as the client sent it.
    body->SetMessage(c_verbNotSupportedPrefix + message->GetRequestVerbAsString() + c_verbNotSupportedSuffix);
    // SetMessage doesn't signal a fresh buffer by itself, so the event is set here, once the text
    // is in.
    body->ReadyEvent().Set();
}

bool HttpListener::WriteDumpFile(const std::string& path, const char* bytes, size_t count)
{
    std::string filePath = path;
    EnsureFilePath(filePath);
    // Dumps hold decrypted bodies: readable by the user alone, also when an older file
    // with wider rights is replaced.
    const int file = open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    // The mode passed to open counts only for a newly created file; this covers an existing one
    // before any byte is written. If it fails, nothing is written and the result is false.
    bool good = fchmod(file, 0600) == 0;
    // One write may take only part of the bytes: if 4 of 10 go out, the next call starts at offset
    // 4 with 6 left.
    for (size_t written = 0; good && written < count;)
    {
        const ssize_t result = write(file, bytes + written, count - written);
        // A signal interrupted the call before anything was written, so the same range is tried
        // again.
        if (result < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, otherwise the loop could spin without progress.
        good = result > 0;
        if (good)
            written += static_cast<size_t>(result);
    }
    // close stands first so that the descriptor is released even after a failed write; an error it
    // reports also makes the result false.
    return close(file) == 0 && good;
}

// Gives each verb in the handler table a body that answers with status 405 through
// HandleVerb_Default. A verb added to the table needs a line below as well.
#define VEK_DEFAULT_VERB_HANDLER(verb)                                                                                 \
    void HttpListener::HandleVerb_##verb(SmartPtr<HttpMessage> message)                                               \
    {                                                                                                                  \
        HandleVerb_Default(message);                                                                                   \
    }
VEK_DEFAULT_VERB_HANDLER(GET)
VEK_DEFAULT_VERB_HANDLER(HEAD)
VEK_DEFAULT_VERB_HANDLER(POST)
VEK_DEFAULT_VERB_HANDLER(PUT)
VEK_DEFAULT_VERB_HANDLER(DELETE)
VEK_DEFAULT_VERB_HANDLER(TRACE)
VEK_DEFAULT_VERB_HANDLER(CONNECT)
VEK_DEFAULT_VERB_HANDLER(TRACK)
VEK_DEFAULT_VERB_HANDLER(MOVE)
VEK_DEFAULT_VERB_HANDLER(COPY)
VEK_DEFAULT_VERB_HANDLER(PROPFIND)
VEK_DEFAULT_VERB_HANDLER(PROPPATCH)
VEK_DEFAULT_VERB_HANDLER(MKCOL)
VEK_DEFAULT_VERB_HANDLER(LOCK)
VEK_DEFAULT_VERB_HANDLER(UNLOCK)
VEK_DEFAULT_VERB_HANDLER(SEARCH)
VEK_DEFAULT_VERB_HANDLER(VEKMAP)
VEK_DEFAULT_VERB_HANDLER(VEKPARAMS)
VEK_DEFAULT_VERB_HANDLER(VEKREVERT)
#undef VEK_DEFAULT_VERB_HANDLER
