/*
 * Signs users in against a REST identity service and holds the current user with an ID token and a
 * refresh token. Each public call starts a QCoro coroutine that posts JSON or form data through
 * send, which gives every request a whole-request deadline and turns replies into IdentityError
 * values. configure must run first; it restores a remembered user from the Secret Service and
 * schedules an immediate renewal. A single-shot timer renews the ID token a margin before it
 * expires, and refresh tokens are remembered through CredentialStore. Coroutines check a QPointer
 * and alive() after each await, because the client may be destroyed or shutting down meanwhile.
 */
#include "platform/identity/IdentityClient.h"

#include "platform/console/Console.h"
#include "platform/identity/CredentialStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>

#include <QCoroNetworkReply>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace vantaro::platform::identity {

namespace {

const QString kCredentialService = u"Vantaro"_s;

// The reply is deleted later from the event loop, not at once, so it is not destroyed while one of
// its own signals is still being delivered.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

IdentityError shutDownError() {
    return IdentityError::internal(u"The identity client shut down."_s);
}

// A refresh that the service answers with one of these means the sign-in is gone for good (account deleted
// or disabled, token revoked); anything else, a missing network above all, keeps the user signed in.
bool rejectsSignIn(const IdentityError& error) {
    // The refresh-token case is a prefix match, so a message with trailing detail after the code
    // still counts as a rejection.
    return error.code == userNotFound || error.code == userDisabled || error.code == userTokenExpired ||
           error.code == invalidUserToken ||
           error.serverMessage.startsWith(QLatin1String("INVALID_REFRESH_TOKEN"));
}

// Token lifetimes come as decimal seconds in a string ("3600"), sometimes as a number.
std::optional<qint64> lifetimeSeconds(const QJsonValue& value) {
    // The comma expression sets ok only for JSON numbers. For example, "3600" and 3600 both give
    // 3600, while "abc", "0" and -5 give nullopt.
    bool ok = false;
    const qint64 seconds = value.isString() ? value.toString().toLongLong(&ok)
                                            : (value.isDouble() ? (ok = true, value.toInteger()) : 0);
    if (!ok || seconds <= 0)
        return std::nullopt;
    return seconds;
}

// Request bodies are built outside the coroutines: GCC 12 cannot keep an initializer list in a coroutine
// frame.
QJsonObject passwordBody(const QString& email, const QString& password) {
    return QJsonObject{{u"email"_s, email}, {u"password"_s, password}, {u"returnSecureToken"_s, true}};
}

QJsonObject passwordResetBody(const QString& email) {
    return QJsonObject{{u"requestType"_s, u"PASSWORD_RESET"_s}, {u"email"_s, email}};
}

QJsonObject idTokenBody(const QString& idToken) {
    return QJsonObject{{u"idToken"_s, idToken}};
}

// Failures of the connection itself (Qt's codes below 200: refused, closed, timed out, proxy), as opposed to
// the codes Qt gives HTTP error statuses, whose bodies are read.
bool brokeOff(QNetworkReply::NetworkError error) {
    // This relies on Qt's enum order. ConnectionRefusedError (1) or OperationCanceledError counts
    // as broken off; ContentNotFoundError (an HTTP 404, at or above ContentAccessDenied) does not,
    // so its body is still parsed.
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

} // namespace

IdentityClient::IdentityClient(QObject* parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)) {
    // Single-shot: each scheduleRenewal restarts the timer, so at most one renewal is pending.
    m_renewalTimer.setSingleShot(true);
    connect(&m_renewalTimer, &QTimer::timeout, this, [this] { runScheduledRenewal(); });
}

IdentityClient::~IdentityClient() {
    // Pending requests end here; their coroutines wake up, see the client shutting down and stop without
    // touching it further.
    m_shuttingDown = true;
    for (QNetworkReply* reply : m_network->findChildren<QNetworkReply*>())
        reply->abort();
}

IdentityClient& IdentityClient::defaultInstance() {
    // Lives as long as the process: users and services keep references to it until the very end.
    static IdentityClient* const instance = new IdentityClient;
    return *instance;
}

void IdentityClient::configure(const IdentityConfig& config) {
    // configure may run again. The timer and the stored flag are reset before the store is read,
    // and that read blocks in a local event loop for up to its default timeout.
    m_config = config;
    m_configured = true;
    m_renewalTimer.stop();
    m_credentialStored = false;

    std::shared_ptr<IdentityUser> restored;
    const CredentialStore store(kCredentialService, credentialKey());
    const CredentialStore::ReadResult stored = store.read();
    if (!stored.storeAvailable) {
        printLine(u"Identity: no Secret Service available, no sign-in is remembered ("_s + stored.error +
                  QLatin1Char(')'));
    } else if (stored.secret) {
        // An entry that is not a JSON object parses to an empty object and ends up in the
        // unreadable branch below.
        const QJsonObject entry = QJsonDocument::fromJson(*stored.secret).object();
        const QString refreshToken = entry.value(u"refreshToken"_s).toString();
        const QString uid = entry.value(u"uid"_s).toString();
        if (refreshToken.isEmpty() || uid.isEmpty()) {
            printLine(u"Identity: the remembered sign-in cannot be read and is dropped"_s);
            QString error;
            // A failed removal is ignored here; at worst the same unreadable entry is dropped
            // again on the next configure.
            store.remove(&error);
        } else {
            // A restored user has only a refresh token. Its expiry stays invalid, which makes
            // scheduleRenewal start the timer at 0.
            restored.reset(new IdentityUser);
            restored->m_client = this;
            restored->m_uid = uid;
            const QJsonValue email = entry.value(u"email"_s);
            restored->m_email = email.isString() ? email.toString() : QString();
            restored->m_refreshToken = refreshToken;
            m_credentialStored = true;
        }
    }
    // A null restored user clears any user left from an earlier configure.
    setCurrentUser(restored);
    // A remembered user gets an ID token at once, which also shows whether the service still accepts it.
    scheduleRenewal();
}

bool IdentityClient::configureFromBundle(QString* error) {
    const std::optional<IdentityConfig> config = IdentityConfig::bundled(error);
    if (!config)
        return false;
    configure(*config);
    return true;
}

IdentityClient::ListenerHandle IdentityClient::addStateListener(StateListener listener) {
    // Handles only grow, so a removed handle is never reused.
    const ListenerHandle handle = m_nextHandle++;
    m_listeners.emplace(handle, std::move(listener));
    // The new listener hears the current state once, from the event loop, unless it is removed
    // before then.
    QTimer::singleShot(0, this, [this, handle] {
        const auto found = m_listeners.find(handle);
        if (found != m_listeners.end()) {
            // The listener is copied out first, so it stays valid even if it removes itself while
            // running.
            const StateListener listener = found->second;
            listener(*this, m_currentUser);
        }
    });
    return handle;
}

void IdentityClient::removeStateListener(ListenerHandle handle) {
    m_listeners.erase(handle);
}

void IdentityClient::signIn(const QString& email, const QString& password, Completion completion) {
    // signIn and createUser share one path; only the service method differs.
    runPasswordRequest(u"accounts:signInWithPassword"_s, email, password, std::move(completion));
}

void IdentityClient::createUser(const QString& email, const QString& password, Completion completion) {
    runPasswordRequest(u"accounts:signUp"_s, email, password, std::move(completion));
}

void IdentityClient::sendPasswordReset(const QString& email, Completion completion) {
    runPasswordReset(email, std::move(completion));
}

std::optional<IdentityError> IdentityClient::signOut() {
    if (!m_currentUser)
        return std::nullopt;
    // Stopped first: the removal spins a local event loop, where a due renewal timer could
    // otherwise fire.
    m_renewalTimer.stop();
    QString error;
    if (!forgetRemembered(&error)) {
        // When the removal fails, the user stays signed in and renewal resumes.
        scheduleRenewal();
        return IdentityError::internal(
            u"The remembered sign-in could not be removed from the Secret Service: "_s + error);
    }
    setCurrentUser(nullptr);
    return std::nullopt;
}

void IdentityClient::setTokenRenewalMargin(std::chrono::seconds margin) {
    m_renewalMargin = margin;
    scheduleRenewal();
}

void IdentityClient::deleteUser(IdentityUser* user, Completion completion) {
    // shared_from_this requires a user owned by a shared_ptr, as every IdentityUser made here is.
    // It also keeps the user alive for the whole coroutine.
    runDeleteUser(user->shared_from_this(), std::move(completion));
}

void IdentityClient::reloadUser(IdentityUser* user, Completion completion) {
    runReloadUser(user->shared_from_this(), std::move(completion));
}

void IdentityClient::idToken(IdentityUser* user, bool forceRefresh,
                             std::function<void(QString, std::optional<IdentityError>)> completion) {
    runIdToken(user->shared_from_this(), forceRefresh, std::move(completion));
}

// Parameters are taken by value so the coroutine frame keeps its own copies across suspension.
QCoro::Task<> IdentityClient::runPasswordRequest(QString method, QString email, QString password,
                                                 Completion completion) {
    if (auto error = notConfiguredError()) {
        completion(error);
        co_return;
    }
    QPointer<IdentityClient> self(this);
    const Answer answer = co_await postJson(method, passwordBody(email, password));
    if (!self || !alive())
        co_return;
    if (answer.error) {
        completion(answer.error);
        co_return;
    }
    const QString uid = answer.body.value(u"localId"_s).toString();
    const QString idToken = answer.body.value(u"idToken"_s).toString();
    const QString refreshToken = answer.body.value(u"refreshToken"_s).toString();
    const std::optional<qint64> lifetime = lifetimeSeconds(answer.body.value(u"expiresIn"_s));
    // All four fields are required; for example, a missing or zero expiresIn rejects the whole
    // answer.
    if (uid.isEmpty() || idToken.isEmpty() || refreshToken.isEmpty() || !lifetime) {
        completion(IdentityError::malformedAnswer(u"the sign-in answer lacks the account or its tokens"_s));
        co_return;
    }
    auto user = std::shared_ptr<IdentityUser>(new IdentityUser);
    user->m_client = this;
    user->m_uid = uid;
    const QJsonValue answeredEmail = answer.body.value(u"email"_s);
    // If the answer carries no email string, the email the user typed is kept.
    user->m_email = answeredEmail.isString() ? answeredEmail.toString() : email;
    user->m_idToken = idToken;
    user->m_refreshToken = refreshToken;
    // The expiry is counted from the local clock when the answer arrives.
    user->m_idTokenExpiry = QDateTime::currentDateTimeUtc().addSecs(*lifetime);
    // setCurrentUser only queues the listener call, so completion below runs before listeners hear
    // of the new user.
    setCurrentUser(user);
    remember(user);
    scheduleRenewal();
    completion(std::nullopt);
}

QCoro::Task<> IdentityClient::runPasswordReset(QString email, Completion completion) {
    if (auto error = notConfiguredError()) {
        completion(error);
        co_return;
    }
    QPointer<IdentityClient> self(this);
    const Answer answer = co_await postJson(u"accounts:sendOobCode"_s, passwordResetBody(email));
    if (!self || !alive())
        co_return;
    completion(answer.error);
}

QCoro::Task<> IdentityClient::runDeleteUser(std::shared_ptr<IdentityUser> user, Completion completion) {
    if (auto error = notConfiguredError()) {
        completion(error);
        co_return;
    }
    QPointer<IdentityClient> self(this);
    // Passing false reuses the current ID token unless it is within the renewal margin of expiry.
    const Answer token = co_await freshIdToken(user, false);
    if (!self || !alive())
        co_return;
    if (token.error) {
        completion(token.error);
        co_return;
    }
    const Answer answer = co_await postJson(u"accounts:delete"_s, idTokenBody(user->m_idToken));
    if (!self || !alive())
        co_return;
    if (answer.error) {
        completion(answer.error);
        co_return;
    }
    // Only the current user is signed out; deleting some other user object leaves the session as
    // it is.
    if (m_currentUser == user) {
        // The account is gone at the service; forgetting it locally can no longer fail the operation.
        QString error;
        if (!forgetRemembered(&error))
            printLine(u"Identity: the remembered sign-in of the deleted account could not be removed ("_s +
                      error + QLatin1Char(')'));
        m_renewalTimer.stop();
        setCurrentUser(nullptr);
    }
    completion(std::nullopt);
}

QCoro::Task<> IdentityClient::runReloadUser(std::shared_ptr<IdentityUser> user, Completion completion) {
    if (auto error = notConfiguredError()) {
        completion(error);
        co_return;
    }
    QPointer<IdentityClient> self(this);
    const Answer token = co_await freshIdToken(user, false);
    if (!self || !alive())
        co_return;
    if (token.error) {
        completion(token.error);
        co_return;
    }
    const Answer answer = co_await postJson(u"accounts:lookup"_s, idTokenBody(user->m_idToken));
    if (!self || !alive())
        co_return;
    if (answer.error) {
        // A lookup the service rejects signs the current user out, just as a failed refresh does.
        if (m_currentUser == user && rejectsSignIn(*answer.error))
            discardRejectedSignIn(user);
        completion(answer.error);
        co_return;
    }
    const QJsonArray users = answer.body.value(u"users"_s).toArray();
    // An empty users array gives an empty object whose localId "" never matches, so it is reported
    // as malformed.
    const QJsonObject account = users.isEmpty() ? QJsonObject() : users.first().toObject();
    if (account.value(u"localId"_s).toString() != user->m_uid) {
        completion(IdentityError::malformedAnswer(u"the lookup answer does not name this account"_s));
        co_return;
    }
    const QJsonValue email = account.value(u"email"_s);
    const QString newEmail = email.isString() ? email.toString() : QString();
    // A changed email is written to the store only for the current user.
    if (newEmail != user->m_email) {
        user->m_email = newEmail;
        if (m_currentUser == user)
            remember(user);
    }
    completion(std::nullopt);
}

QCoro::Task<>
IdentityClient::runIdToken(std::shared_ptr<IdentityUser> user, bool forceRefresh,
                           std::function<void(QString, std::optional<IdentityError>)> completion) {
    if (auto error = notConfiguredError()) {
        completion(QString(), error);
        co_return;
    }
    QPointer<IdentityClient> self(this);
    const Answer answer = co_await freshIdToken(user, forceRefresh);
    if (!self || !alive())
        co_return;
    // On error the token is empty; on success it is the user's token, fresh or reused.
    completion(answer.error ? QString() : user->m_idToken, answer.error);
}

QCoro::Task<> IdentityClient::runScheduledRenewal() {
    // Held as a copy so the user stays alive across the await and can be compared with
    // m_currentUser afterwards.
    const std::shared_ptr<IdentityUser> user = m_currentUser;
    if (!user || !m_configured)
        co_return;
    QPointer<IdentityClient> self(this);
    const std::optional<IdentityError> error = co_await renewIdToken(user);
    if (!self || !alive() || m_currentUser != user)
        co_return;
    // Success has already rescheduled inside renewIdToken, and a rejection has already signed out.
    // Any other error, a malformed answer included, retries after 30 seconds.
    if (error && !rejectsSignIn(*error)) {
        // Offline or the service is unwell: keep the user and try again a little later.
        m_renewalTimer.start(std::chrono::seconds(30));
    }
}

QCoro::Task<IdentityClient::Answer> IdentityClient::freshIdToken(std::shared_ptr<IdentityUser> user,
                                                                 bool forceRefresh) {
    // Example: with a 300 s margin at 12:00, renewFrom is 12:05. A token expiring at 12:04 is
    // renewed; one expiring at 12:10 is reused.
    const QDateTime renewFrom = QDateTime::currentDateTimeUtc().addSecs(m_renewalMargin.count());
    if (!forceRefresh && !user->m_idToken.isEmpty() && user->m_idTokenExpiry.isValid() &&
        user->m_idTokenExpiry > renewFrom)
        co_return Answer{};
    const std::optional<IdentityError> error = co_await renewIdToken(user);
    // The body stays empty; callers read the token from user->m_idToken.
    co_return Answer{error, {}};
}

QCoro::Task<std::optional<IdentityError>> IdentityClient::renewIdToken(std::shared_ptr<IdentityUser> user) {
    QNetworkRequest request(m_config.secureTokenUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/x-www-form-urlencoded"_s);
    QUrlQuery form;
    form.addQueryItem(u"grant_type"_s, u"refresh_token"_s);
    form.addQueryItem(u"refresh_token"_s, user->m_refreshToken);
    QPointer<IdentityClient> self(this);
    // FullyEncoded escapes characters in the refresh token that would otherwise break the form.
    const Answer answer = co_await send(request, form.query(QUrl::FullyEncoded).toUtf8());
    if (!self || !alive())
        co_return shutDownError();
    if (answer.error) {
        if (m_currentUser == user && rejectsSignIn(*answer.error))
            discardRejectedSignIn(user);
        co_return answer.error;
    }
    const QString idToken = answer.body.value(u"id_token"_s).toString();
    const QString refreshToken = answer.body.value(u"refresh_token"_s).toString();
    const std::optional<qint64> lifetime = lifetimeSeconds(answer.body.value(u"expires_in"_s));
    const QString uid = answer.body.value(u"user_id"_s).toString();
    // A missing user_id is accepted, but a different one rejects the answer. For example, user_id
    // "b" for a user whose uid is "a" fails.
    if (idToken.isEmpty() || !lifetime || (!uid.isEmpty() && uid != user->m_uid))
        co_return IdentityError::malformedAnswer(u"the token answer lacks a usable ID token"_s);
    user->m_idToken = idToken;
    user->m_idTokenExpiry = QDateTime::currentDateTimeUtc().addSecs(*lifetime);
    // A rotated refresh token replaces the old one and, for the current user, is remembered.
    if (!refreshToken.isEmpty() && refreshToken != user->m_refreshToken) {
        user->m_refreshToken = refreshToken;
        if (m_currentUser == user)
            remember(user);
    }
    // Only the current user's renewal reschedules the timer and is announced.
    if (m_currentUser == user) {
        scheduleRenewal();
        emit idTokenRenewed();
    }
    co_return std::nullopt;
}

QCoro::Task<IdentityClient::Answer> IdentityClient::postJson(const QString& method, QJsonObject body) {
    QNetworkRequest request(m_config.identityToolkitUrl(method));
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
    co_return co_await send(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

QCoro::Task<IdentityClient::Answer> IdentityClient::send(QNetworkRequest request, QByteArray body) {
    // The unique_ptr hands the reply to ReplyDeleter on every co_return below.
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(m_network->post(request, body));
    // The whole request has a deadline: a limit on silence alone lets a server that sends a byte now and
    // then hold a sign-in for ever.
    bool overDeadline = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    // overDeadline lives in the coroutine frame, which outlives this timer, and the timer is
    // stopped right after the await.
    connect(&deadline, &QTimer::timeout, reply.get(), [&overDeadline, pending = reply.get()] {
        overDeadline = true;
        pending->abort();
    });
    // Example: a requestTimeout of 20000 ms aborts the reply after 20 s and reports "20 seconds".
    deadline.start(m_config.requestTimeout);
    QPointer<IdentityClient> self(this);
    co_await reply.get();
    deadline.stop();
    if (!self || !alive())
        co_return Answer{shutDownError(), {}};

    // Checked before the status, because the abort leaves a cancellation error that would
    // otherwise read as a plain network failure.
    if (overDeadline)
        co_return Answer{
            IdentityError::network(u"The service sent no complete answer within %1 seconds."_s.arg(
                double(m_config.requestTimeout.count()) / 1000.0)),
            {}};
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An answer that broke off on the way (the connection closed short of its announced length) is a
    // network failure, not an unreadable answer; HTTP error statuses still carry the service's message.
    if (!status.isValid() || brokeOff(reply->error()))
        co_return Answer{IdentityError::network(reply->errorString()), {}};
    const int httpStatus = status.toInt();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
    // An error status with a non-JSON body is reported with the status code and the parser's
    // message.
    if (!document.isObject())
        co_return Answer{IdentityError::malformedAnswer(
                             u"HTTP %1, no JSON object (%2)"_s.arg(httpStatus).arg(parseError.errorString())),
                         {}};
    const QJsonObject object = document.object();
    if (httpStatus >= 200 && httpStatus < 300)
        co_return Answer{std::nullopt, object};
    // For an error status, the service's message is read from error.message.
    const QString message = object.value(u"error"_s).toObject().value(u"message"_s).toString();
    if (message.isEmpty())
        co_return Answer{
            IdentityError::malformedAnswer(u"HTTP %1 without an error message"_s.arg(httpStatus)), {}};
    co_return Answer{IdentityError::fromServerMessage(message), {}};
}

void IdentityClient::setCurrentUser(std::shared_ptr<IdentityUser> user) {
    // The same pointer queues nothing, so listeners hear only real changes.
    if (m_currentUser == user)
        return;
    m_currentUser = user;
    // Listeners hear of the change from the event loop, after the operation that caused it has finished and
    // reported to its own caller.
    QMetaObject::invokeMethod(
        this, [this, user] { notifyListeners(user); }, Qt::QueuedConnection);
}

void IdentityClient::notifyListeners(const std::shared_ptr<IdentityUser>& user) {
    // A listener may add or remove listeners; run the ones installed when the change is reported.
    const auto listeners = m_listeners;
    for (const auto& [handle, listener] : listeners)
        listener(*this, user);
}

void IdentityClient::scheduleRenewal() {
    const std::shared_ptr<IdentityUser> user = m_currentUser;
    if (!user) {
        m_renewalTimer.stop();
        return;
    }
    if (!user->m_idTokenExpiry.isValid()) {
        // A remembered user holds no ID token yet.
        m_renewalTimer.start(0);
        return;
    }
    const QDateTime renewAt = user->m_idTokenExpiry.addSecs(-m_renewalMargin.count());
    // Example: expiry 13:00 with a 300 s margin gives 12:55. At 12:56 the difference is negative
    // and is clamped to 0, so renewal runs at once.
    const qint64 delay = std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(renewAt));
    m_renewalTimer.start(std::chrono::milliseconds(delay));
}

void IdentityClient::discardRejectedSignIn(const std::shared_ptr<IdentityUser>& user) {
    if (m_currentUser != user)
        return;
    printLine(u"Identity: the service no longer accepts the sign-in of this user; signed out"_s);
    QString error;
    // The removal result is ignored: the user is signed out whether or not the entry could be
    // deleted.
    forgetRemembered(&error);
    m_renewalTimer.stop();
    setCurrentUser(nullptr);
}

void IdentityClient::remember(const std::shared_ptr<IdentityUser>& user) {
    // A null email is stored as JSON null, which configure reads back as an empty string.
    const QJsonObject entry{{u"uid"_s, user->m_uid},
                            {u"email"_s, user->m_email.isNull() ? QJsonValue() : QJsonValue(user->m_email)},
                            {u"refreshToken"_s, user->m_refreshToken}};
    QPointer<IdentityClient> self(this);
    // The keychain runs its jobs one after another in the order given, so a later removal (sign-out) cannot
    // be overtaken by this write.
    CredentialStore(kCredentialService, credentialKey())
        .write(QJsonDocument(entry).toJson(QJsonDocument::Compact), [self, user](const QString& error) {
            if (error.isEmpty()) {
                // A late result for a user who is no longer current leaves the flag alone.
                if (self && self->m_currentUser == user)
                    self->m_credentialStored = true;
                return;
            }
            printLine(u"Identity: no Secret Service available, the sign-in will not be remembered ("_s +
                      error + QLatin1Char(')'));
            if (self && self->m_currentUser == user)
                self->m_credentialStored = false;
        });
}

bool IdentityClient::forgetRemembered(QString* error) {
    // The keychain finishes earlier writes before this removal, and their outcome is known once it returns.
    QString why;
    // Blocks in a local event loop for up to the default timeout of CredentialStore::remove.
    const bool removed = CredentialStore(kCredentialService, credentialKey()).remove(&why);
    // A failed removal still counts as success when no write is known to have succeeded.
    if (removed || !m_credentialStored) {
        // Nothing stored that could be remembered by mistake.
        m_credentialStored = false;
        return true;
    }
    *error = why;
    return false;
}

QString IdentityClient::credentialKey() const {
    // One remembered sign-in per project; an emulator's accounts are kept apart from the hosted service's.
    QString key = u"identity/"_s + m_config.projectId;
    if (m_config.usesEmulator())
        key += u"@"_s + m_config.emulatorHost;
    return key;
}

std::optional<IdentityError> IdentityClient::notConfiguredError() const {
    if (m_configured)
        return std::nullopt;
    return IdentityError::internal(u"The identity client has not been configured."_s);
}

} // namespace vantaro::platform::identity
