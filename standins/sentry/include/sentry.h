/* Crash and error reporting in the manner of the Sentry native SDK: options,
 * values, scope, user consent, events and transactions delivered as envelopes
 * over HTTP, and crash capture through an out-of-process handler.
 *
 * Values are trees owned by their root: a value handed to sentry_value_set_by_key,
 * sentry_value_append, sentry_capture_event or the event_add functions becomes
 * part of (or is consumed by) the receiver; sentry_value_get_by_key answers a
 * borrowed view that lives as long as its parent. */
#ifndef SENTRY_H_INCLUDED
#define SENTRY_H_INCLUDED

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <signal.h>
#include <ucontext.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENTRY_SDK_NAME "sentry.native.quenmark"
#define SENTRY_SDK_VERSION "0.1.0"

typedef enum sentry_level_e {
  SENTRY_LEVEL_DEBUG = -1,
  SENTRY_LEVEL_INFO = 0,
  SENTRY_LEVEL_WARNING = 1,
  SENTRY_LEVEL_ERROR = 2,
  SENTRY_LEVEL_FATAL = 3,
} sentry_level_t;

typedef enum sentry_user_consent_e {
  SENTRY_USER_CONSENT_UNKNOWN = -1,
  SENTRY_USER_CONSENT_REVOKED = 0,
  SENTRY_USER_CONSENT_GIVEN = 1,
} sentry_user_consent_t;

typedef struct sentry_value_s {
  void* _node;
} sentry_value_t;

typedef struct sentry_uuid_s {
  unsigned char bytes[16];
} sentry_uuid_t;

/* The machine state of a crash as the signal handler received it. */
typedef struct sentry_ucontext_s {
  int signum;
  siginfo_t* siginfo;
  ucontext_t* user_context;
} sentry_ucontext_t;

typedef struct sentry_options_s sentry_options_t;
typedef struct sentry_transaction_context_s sentry_transaction_context_t;
typedef struct sentry_transaction_s sentry_transaction_t;

typedef void (*sentry_logger_function_t)(sentry_level_t level, const char* message, va_list args, void* userdata);
typedef sentry_value_t (*sentry_crash_function_t)(const sentry_ucontext_t* uctx, sentry_value_t event,
                                                   void* closure);

/* Options. */
sentry_options_t* sentry_options_new(void);
void sentry_options_set_logger(sentry_options_t* opts, sentry_logger_function_t func, void* userdata);
void sentry_options_set_logger_enabled_when_crashed(sentry_options_t* opts, int enabled);
void sentry_options_set_debug(sentry_options_t* opts, int debug);
void sentry_options_set_dsn(sentry_options_t* opts, const char* dsn);
void sentry_options_set_release(sentry_options_t* opts, const char* release);
void sentry_options_set_environment(sentry_options_t* opts, const char* environment);
void sentry_options_set_dist(sentry_options_t* opts, const char* dist);
void sentry_options_set_require_user_consent(sentry_options_t* opts, int value);
void sentry_options_set_traces_sample_rate(sentry_options_t* opts, double sample_rate);
void sentry_options_set_shutdown_timeout(sentry_options_t* opts, uint64_t shutdown_timeout_ms);
void sentry_options_set_cache_keep(sentry_options_t* opts, int enabled);
void sentry_options_set_cache_max_size(sentry_options_t* opts, size_t bytes);
void sentry_options_set_cache_max_age(sentry_options_t* opts, time_t seconds);
void sentry_options_set_crashpad_limit_stack_capture_to_sp(sentry_options_t* opts, int enabled);
void sentry_options_set_on_crash(sentry_options_t* opts, sentry_crash_function_t func, void* closure);
void sentry_options_add_attachmentw(sentry_options_t* opts, const wchar_t* path);
void sentry_options_set_handler_pathw(sentry_options_t* opts, const wchar_t* path);
void sentry_options_set_database_pathw(sentry_options_t* opts, const wchar_t* path);

/* Life cycle: sentry_init takes the options (also on failure) and answers 0
 * on success; sentry_close waits at most the shutdown timeout. */
int sentry_init(sentry_options_t* options);
int sentry_close(void);
/* Waits until every queued envelope was sent or the timeout passed; 0 when
 * the queue is empty. */
int sentry_flush(uint64_t timeout_ms);

/* User consent, kept as "user-consent" in the database. */
void sentry_user_consent_give(void);
void sentry_user_consent_revoke(void);
sentry_user_consent_t sentry_user_consent_get(void);

/* Scope. */
void sentry_set_tag(const char* key, const char* value);
void sentry_set_context(const char* key, sentry_value_t value);
/* The fingerprint's texts, ended by a NULL argument. */
void sentry_set_fingerprint(const char* fingerprint, ...);

/* Performance. */
sentry_transaction_context_t* sentry_transaction_context_new(const char* name, const char* operation);
sentry_transaction_t* sentry_transaction_start(sentry_transaction_context_t* tx_ctx, sentry_value_t custom_sampling_ctx);
sentry_uuid_t sentry_transaction_finish(sentry_transaction_t* tx);

/* Events. */
sentry_uuid_t sentry_capture_event(sentry_value_t event);
void sentry_event_add_thread(sentry_value_t event, sentry_value_t thread);
void sentry_event_add_exception(sentry_value_t event, sentry_value_t exception);
void sentry_uuid_as_string(const sentry_uuid_t* uuid, char str[37]);
int sentry_uuid_is_nil(const sentry_uuid_t* uuid);

/* Values. */
sentry_value_t sentry_value_new_event(void);
sentry_value_t sentry_value_new_object(void);
sentry_value_t sentry_value_new_list(void);
sentry_value_t sentry_value_new_string(const char* value);
sentry_value_t sentry_value_new_null(void);
sentry_value_t sentry_value_new_thread(uint64_t id, const char* name);
sentry_value_t sentry_value_new_exception(const char* type, const char* value);
/* Sets "stacktrace" with frames of the given instruction addresses (the
 * current stack when ips is NULL). */
void sentry_value_set_stacktrace(sentry_value_t value, void** ips, size_t len);
int sentry_value_set_by_key(sentry_value_t value, const char* k, sentry_value_t v);
sentry_value_t sentry_value_get_by_key(sentry_value_t value, const char* k);
int sentry_value_is_null(sentry_value_t value);
int sentry_value_append(sentry_value_t value, sentry_value_t v);

#ifdef __cplusplus
}
#endif

#endif
