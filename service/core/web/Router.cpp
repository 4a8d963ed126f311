// Routing of one parsed request: exact routes, one-parameter routes, static
// files, 404/405, and the guard that turns handler exceptions into 500.
#include <algorithm>
#include <future>
#include <stdexcept>

#include "service/core/log/Logging.h"
#include "service/core/web/ServerDetail.h"
#include "service/core/web/StaticFiles.h"

namespace web {

namespace {

// A GET route also serves HEAD, but a HEAD route never serves GET.
bool methodMatches(Method routeMethod, Method requested) {
    // HEAD is answered like GET; the connection drops the body.
    return routeMethod == requested || (requested == Method::Head && routeMethod == Method::Get);
}

template <typename E>
std::string allowList(const std::vector<E>& handlers) {
    std::string allow;
    for (const auto& e : handlers) {
        // Skips a method already listed: GET, GET, POST entries give "GET, POST".
        if (allow.find(methodName(e.method)) != std::string::npos) continue;
        if (!allow.empty()) allow += ", ";
        allow += methodName(e.method);
    }
    return allow;
}

// Per-thread, so mayBlock and runAgainAfterWouldBlock answer only for the handler running on the
// calling thread.
thread_local bool ioThreadInline = false;
thread_local bool threwWouldBlock = false;  // set by runHandler on an I/O thread
thread_local bool runningAgain = false;     // a handler's pool run after WouldBlock

struct RunAgainScope {
    // The destructor resets the flag even when the call throws, so a later handler on this thread
    // does not inherit it.
    explicit RunAgainScope(bool on) { runningAgain = on; }
    ~RunAgainScope() { runningAgain = false; }
};

// Marks the calling thread as an I/O thread running an Inline handler.
struct InlineScope {
    InlineScope() { ioThreadInline = true; }
    ~InlineScope() { ioThreadInline = false; }
};

// Runs a handler where its handling allows: false when it must go to the pool.
template <typename Call>
bool runHandler(Handling handling, bool onIoThread, Response& res, Call call) {
    // Off the I/O thread, the handler runs whatever its handling. Its exceptions reach route's
    // catch and become 500.
    if (!onIoThread) {
        res = call();
        res.end();
        return true;
    }
    // A handler that is not Inline never runs on an I/O thread: false tells complete to hand the
    // request to the pool.
    if (handling != Handling::Inline) return false;
    try {
        InlineScope scope;
        res = call();
    } catch (const WouldBlock&) {
        // Clears anything partly assigned and records the WouldBlock, so complete can mark the
        // admission for a rerun on the pool.
        res = Response();
        threwWouldBlock = true;
        return false;
    }
    res.end();
    return true;
}

// Log lines carry request text; keep them on one line.
std::string printable(std::string_view s) {
    std::string out;
    // Keeps at most 512 bytes; control bytes and DEL become '?'.
    for (char c : s.substr(0, 512)) out.push_back((static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c);
    return out;
}

void answer(Response& res, int code) {
    // Replaces the whole response, so any headers set before are dropped.
    res = Response(code);
    res.end();
}

// An async handler reached without a connection (dispatch): its answer is
// waited for here, on a thread that may block.
Response answerHere(const AsyncHandler& handler, const Request& req) {
    // Uses a private book and a gone flag that stays false, so the handler sees a live client.
    auto book = std::make_shared<AnswerBook>();
    auto promise = std::make_shared<std::promise<Response>>();
    auto future = promise->get_future();
    auto slot = book->open([promise](Response r) { promise->set_value(std::move(r)); },
                           std::make_shared<std::atomic<bool>>(false));
    handler(req, Responder(std::move(slot)));
    // Waits until a Deliver call fills the promise, whether through answer or forget.
    return future.get();
}

}  // namespace

std::shared_ptr<Responder::Slot> AnswerBook::open(Deliver deliver, std::shared_ptr<std::atomic<bool>> gone) {
    auto slot = std::make_shared<Responder::Slot>();
    slot->gone = std::move(gone);
    std::lock_guard<std::mutex> lock(mutex_);
    // After close, no slot is handed out and the caller gets nullptr.
    if (closed_) return nullptr;
    // shared_from_this requires the book to be owned by a shared_ptr, as answerHere does.
    slot->book = shared_from_this();
    open_.emplace(slot.get(), std::move(deliver));
    return slot;
}

void AnswerBook::close() {
    std::unordered_map<Responder::Slot*, Deliver> dropped;  // what they hold goes after unlocking
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Each slot still waiting learns that its client has gone. Later answers find no entry and are
    // ignored.
    for (auto& [slot, fn] : open_) slot->gone->store(true);
    dropped.swap(open_);
}

void AnswerBook::deliver(Responder::Slot& slot, Response res) {
    Deliver fn;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(&slot);
    // Only the first answer or forget of a slot is delivered; a second one finds no entry and does
    // nothing.
    if (it == open_.end()) return;
    fn = std::move(it->second);
    open_.erase(it);
    // Under the lock: close() cannot let the connection's context go meanwhile.
    fn(std::move(res));
}

void AnswerBook::forget(Responder::Slot& slot) {
    Deliver fn;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(&slot);
    if (it == open_.end()) return;
    fn = std::move(it->second);
    open_.erase(it);
    // A handler may drop the answer of a client that has gone (it logs why);
    // one that still waits gets a 500, and the fault is logged.
    if (slot.gone && slot.gone->load())
        QLOG_DEBUG << "A handler dropped the answer of a client that has gone";
    else
        QLOG_ERROR << "A handler dropped its answer unanswered";
    // The side waiting for the answer still receives one.
    Response res(500);
    res.end();
    fn(std::move(res));
}

void Responder::answer(Response res) const {
    // A Responder without a slot or book answers nothing.
    if (slot_ && slot_->book) slot_->book->deliver(*slot_, std::move(res));
}

// A Responder without a slot or flag counts as gone.
bool Responder::clientGone() const { return !slot_ || !slot_->gone || slot_->gone->load(); }

// The first entry whose method matches decides. It sets handling in either case and yields the
// async handler, or nullptr for a plain one.
const AsyncHandler* ServerCore::Impl::asyncRoute(const Request& req, Handling& handling) const {
    auto it = exactRoutes.find(req.path);
    if (it == exactRoutes.end()) return nullptr;
    for (const auto& e : it->second) {
        if (!methodMatches(e.method, req.method)) continue;
        handling = e.handling;
        return e.async ? &e.async : nullptr;
    }
    return nullptr;
}

namespace detail {

// True when the call finished on this thread. False when it threw WouldBlock and must run again
// where it may block. Other exceptions pass to the caller.
bool runInline(const std::function<void()>& call) {
    try {
        InlineScope scope;
        call();
    } catch (const WouldBlock&) {
        return false;
    }
    return true;
}

void logUncaught(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const WouldBlock&) {
        // Thrown where waiting is allowed: a handler fault.
        QLOG_ERROR << "An uncaught exception occurred: a handler would block on its pool thread";
    } catch (const std::exception& e) {
        QLOG_ERROR << "An uncaught exception occurred: " << qlog::logCut(e.what());
    } catch (...) {
        QLOG_ERROR << "An uncaught exception occurred. The type was unknown so no information was available.";
    }
}

// Marks the thread so that runAgainAfterWouldBlock is true during the rerun.
void runAgain(const std::function<void()>& call) {
    RunAgainScope again(true);
    call();
}

}  // namespace detail

// Looks up the exact path first, then parameter patterns in the order they were added, then static
// files for GET and HEAD, and otherwise answers 404. Returns false only through runHandler, when
// the request must move to a pool thread.
bool ServerCore::Impl::route(Request& req, Response& res, bool onIoThread) {
    try {
        if (auto it = exactRoutes.find(req.path); it != exactRoutes.end()) {
            for (auto& e : it->second) {
                if (!methodMatches(e.method, req.method)) continue;
                // Waits for the answer: never on an I/O thread.
                if (e.async)
                    return runHandler(Handling::Blocking, onIoThread, res, [&] { return answerHere(e.async, req); });
                return runHandler(e.handling, onIoThread, res, [&] { return e.handler(req); });
            }
            // The path is known but not for this method: POST on a GET-only route gives 405 with
            // "Allow: GET".
            answer(res, 405);
            res.setHeader("Allow", allowList(it->second));
            return true;
        }
        for (auto& pr : paramRoutes) {
            std::optional<std::string> param = pr.match(req.path);
            // The first pattern matching the path decides. A method mismatch there gives 405
            // without trying later patterns.
            if (!param) continue;
            for (auto& e : pr.handlers) {
                if (methodMatches(e.method, req.method))
                    return runHandler(e.handling, onIoThread, res, [&] { return e.handler(req, *param); });
            }
            answer(res, 405);
            res.setHeader("Allow", allowList(pr.handlers));
            return true;
        }
        if (req.method == Method::Get || req.method == Method::Head) {
            serveStatic(req, res);
            return true;
        }
        answer(res, 404);
    } catch (...) {
        detail::logUncaught(std::current_exception());
        answer(res, 500);
    }
    return true;
}

void ServerCore::Impl::serveStatic(const Request& req, Response& res) {
    // Without a static folder, every unmatched GET or HEAD gets 404.
    if (staticRoot.empty()) {
        answer(res, 404);
        return;
    }
    StaticCache::Result r = staticCache.lookup(staticRoot, req.path);
    switch (r.status) {
        case StaticLookup::BadPath:
            QLOG_WARNING << "Refused static path: " << qlog::logCut(printable(req.path));
            answer(res, 400);
            return;
        case StaticLookup::Outside:
            // Logged, but answered like a missing file.
            QLOG_WARNING << "Refused static path leaving the static folder: " << qlog::logCut(printable(req.path));
            answer(res, 404);
            return;
        case StaticLookup::NotFound:
            answer(res, 404);
            return;
        case StaticLookup::Found:
            break;
    }
    res = Response(200, r.file->body);
    res.setHeader("Content-Type", r.file->contentType);
    res.end();
}

// False only while an Inline handler runs on an I/O thread.
bool mayBlock() { return !ioThreadInline; }

bool runAgainAfterWouldBlock() { return runningAgain; }

ServerCore::Admission ServerCore::admit(Request& req, Response& res) {
    Admission a;
    if (!impl_->pipeline) return a;
    try {
        // before may end res itself, and complete then skips the route. On a throw the context
        // stays empty, so after is skipped as well.
        a.context = impl_->pipeline->before(req, res);
    } catch (...) {
        detail::logUncaught(std::current_exception());
        answer(res, 500);
    }
    return a;
}

bool ServerCore::complete(Request& req, Response& res, Admission& admission, bool onIoThread) {
    Impl& I = *impl_;
    // The route's own failures are caught inside.
    if (!res.isCompleted()) {
        // Cleared so that the flag read below reflects only this route call.
        threwWouldBlock = false;
        bool done;
        {
            // True only on a pool thread that is rerunning a request which threw WouldBlock on an
            // I/O thread.
            RunAgainScope again(!onIoThread && admission.wouldBlock);
            done = I.route(req, res, onIoThread);
        }
        if (!done) {
            // Stays false when the request left the I/O thread because of non-Inline handling
            // rather than a WouldBlock.
            admission.wouldBlock = threwWouldBlock;
            return false;
        }
    }
    // after runs only when before gave a context, whatever the route did.
    if (!I.pipeline || !admission.context) return true;
    try {
        I.pipeline->after(req, res, admission.context.get());
    } catch (...) {
        detail::logUncaught(std::current_exception());
        answer(res, 500);
    }
    return true;
}

void ServerCore::addRoute(std::string path, std::vector<Method> methods, Handler handler, Handling handling) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->fixed()) throw std::logic_error("routes cannot change while the server runs");
    if (path.empty() || path.front() != '/') throw std::invalid_argument("route path must begin with '/': " + path);
    // A '<' marks a pattern, which needs the ParamHandler overload.
    if (path.find('<') != std::string::npos) throw std::invalid_argument("pattern route needs a parameter handler: " + path);
    if (!handler) throw std::invalid_argument("empty handler for " + path);
    auto& list = impl_->exactRoutes[path];
    for (Method m : methods) {
        // One handler per method and path; adding GET for the same path twice throws.
        if (std::any_of(list.begin(), list.end(), [m](const auto& e) { return e.method == m; }))
            throw std::invalid_argument(std::string("route given twice: ") + methodName(m) + " " + path);
        list.push_back({m, handler, handling});
    }
}

void ServerCore::addAsyncRoute(std::string path, std::vector<Method> methods, AsyncHandler handler,
                               Handling handling) {
    if (!handler) throw std::invalid_argument("empty handler for " + path);
    // Checked and stored as a plain route first; the entries then carry the handler.
    addRoute(path, methods, [](const Request&) { return Response(500); }, handling);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& e : impl_->exactRoutes[path]) {
        // Only entries for the given methods take the async handler; other methods on the path
        // keep theirs.
        if (std::find(methods.begin(), methods.end(), e.method) == methods.end()) continue;
        e.handler = nullptr;
        e.async = handler;
    }
}

void ServerCore::addRoute(std::string pattern, std::vector<Method> methods, ParamHandler handler,
                          Handling handling) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->fixed()) throw std::logic_error("routes cannot change while the server runs");
    static const std::string marker = "<string>";
    std::size_t at = pattern.find(marker);
    // For example, "/users/<string>/name" gives prefix "/users/" and suffix "/name".
    if (pattern.empty() || pattern.front() != '/' || at == std::string::npos ||
        pattern.find('<', at + marker.size()) != std::string::npos)
        throw std::invalid_argument("pattern route needs exactly one <string>: " + pattern);
    if (!handler) throw std::invalid_argument("empty handler for " + pattern);
    std::string prefix = pattern.substr(0, at);
    std::string suffix = pattern.substr(at + marker.size());
    auto& routes = impl_->paramRoutes;
    auto it = std::find_if(routes.begin(), routes.end(),
                           [&](const Impl::ParamRoute& r) { return r.prefix == prefix && r.suffix == suffix; });
    // Patterns with the same prefix and suffix share one entry, so methods can be added over
    // several calls.
    if (it == routes.end()) it = routes.insert(routes.end(), Impl::ParamRoute{prefix, suffix, {}});
    for (Method m : methods) {
        if (std::any_of(it->handlers.begin(), it->handlers.end(), [m](const auto& e) { return e.method == m; }))
            throw std::invalid_argument(std::string("route given twice: ") + methodName(m) + " " + pattern);
        it->handlers.push_back({m, handler, handling});
    }
}

}  // namespace web
