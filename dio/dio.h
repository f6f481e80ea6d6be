/*
 * DIO library: the four digital inputs and four digital outputs behind the
 * driver node "/dev/dio", and an input watcher that calls handlers on changes.
 *
 * Error model: every call returns an int result code, DIO_OK (0) on success
 * or a negative DIO_ERR_* code. Out-parameters are written only on success;
 * after a failure the caller's variables are left as they were. Nothing is
 * printed. After DIO_ERR_DEVICE, errno holds the reason the open of the node
 * or the request failed (ENOENT: no node; EACCES: the open was denied;
 * EINVAL, ENOTTY and the like: the driver refused the request); after any
 * other result errno is unspecified.
 *
 * Threads: the device calls keep no state and may run on any number of
 * threads at once. The watcher and queue calls may be made from any thread at
 * any time, handlers included. Handlers run on the watcher's poll thread, one
 * at a time, without the watch table's lock (see dio_watch_input).
 *
 * Descriptors: every descriptor the watcher and the event queues open is
 * close-on-exec, so a program that another thread starts (posix_spawn,
 * system, popen, fork and exec) inherits none. The one-shot device calls
 * open "/dev/dio" with exactly O_RDWR, for the length of the call only.
 *
 * Costs: CPU and latency figures are in docs/performance.md, and only there.
 *
 * Usable from C and from C++.
 */
#ifndef DIO_DIO_H
#define DIO_DIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ports are 0-based indexes, 0 to DIO_PORT_COUNT - 1, for inputs and outputs. */
#define DIO_PORT_COUNT 4

/* Result codes. */
#define DIO_OK 0
#define DIO_ERR_PORT (-1)       /* port index outside 0..3 */
#define DIO_ERR_ARG (-2)        /* level not 0/1, or trigger kind not -1..2 */
#define DIO_ERR_DEVICE (-3)     /* "/dev/dio" did not open, or refused the request: see errno */
#define DIO_ERR_HOLD_RANGE (-4) /* hold time neither 0 nor 40..3600000 ms */
#define DIO_ERR_HOLD_STEP (-5)  /* hold time not a multiple of 20 ms */
#define DIO_ERR_THREAD (-6)     /* the poll thread could not be started */
#define DIO_ERR_CLOSED (-7)     /* the queue is closed or never opened; not the input's watch */
#define DIO_ERR_RESOURCE (-8)   /* no memory or descriptor for a new event queue: see errno */
#define DIO_ERR_BUSY (-9)       /* the input already has a watch (dio_watch_claim) */

/* The record passed by address with every request to "/dev/dio". */
typedef struct DioRequest {
    int32_t port;  /* port index, filled by the caller */
    int32_t level; /* 0/1: set by the caller for a write, by the driver for a read */
} DioRequest;

/* Request numbers: plain integers, no direction or size bits. */
#define DIO_CMD_SET_OUTPUT 15
#define DIO_CMD_GET_OUTPUT 16
#define DIO_CMD_GET_INPUT 17

/*
 * Device access. Each call checks the port (then, for the write, the level),
 * opens "/dev/dio" with exactly O_RDWR (not close-on-exec: callers' call
 * logs rely on these flags), issues one request (the reads of several ports:
 * one per port) and closes the node again. No descriptor is kept between
 * calls.
 */

/* Drives output `port` to `level` (0 low, 1 high). */
int dio_write_output(int port, int level);

/* Reads back the level output `port` is driven to. On success `*level`
 * holds the driver's value as it reported it (0 or 1 from a working driver);
 * `level` must point to writable storage. */
int dio_read_output(int port, int *level);

/* Reads the level on input `port`, like dio_read_output. */
int dio_read_input(int port, int *level);

/* Reads outputs `first` .. `first + count - 1` into levels[0 .. count - 1]
 * through one open of "/dev/dio": one request per port, in port order, then
 * one close. DIO_ERR_PORT unless count >= 1 and every port lies in 0..3.
 * The first request refused ends the call with DIO_ERR_DEVICE, and then no
 * level is stored. Levels are the driver's values as reported, as with
 * dio_read_output. */
int dio_read_outputs(int first, int count, int *levels);

/* Reads inputs `first` .. `first + count - 1`, like dio_read_outputs. */
int dio_read_inputs(int first, int count, int *levels);

/*
 * Input watcher. Handler watches and event queues are served by one poll
 * thread, started by the first successful registration or queue open and
 * running until the process ends. Every poll cycle reads each input that any
 * watch or queue watches once, stamping the reading with CLOCK_MONOTONIC just
 * before and just after its request, and hands it to every watch of that
 * input: the queues first, then the handler. Holds and event times come from
 * those stamps, never from a clock read later, so a slow handler on one input
 * cannot make another input's hold pass early.
 *
 * What a cycle does at each interval: at DIO_POLL_INTERVAL_US (100 us) each
 * watched input is read through its own open (O_RDWR | O_CLOEXEC), request
 * and close, and the thread sleeps the interval after the cycle's reads. At a
 * longer interval every watched input is read through one open of the node,
 * one request each, and one close; cycles start on a fixed period, and a
 * cycle that overran its period is followed by a whole interval's sleep. The
 * thread asks the kernel for a timer slack of a twentieth of a longer
 * interval. While nothing is watched it sleeps until a registration.
 *
 * A read that fails, or reports a level other than 0 or 1, is a failed read:
 * it changes nothing in the watch (its last level, a pending held event).
 */

/* Called with the 0-based port index; its return is ignored. */
typedef void (*DioWatchHandler)(int port);

/* Trigger kinds. */
#define DIO_TRIGGER_OFF (-1)  /* row off: never */
#define DIO_TRIGGER_TO_HIGH 0 /* the input changes to 1 */
#define DIO_TRIGGER_TO_LOW 1  /* the input changes to 0 */
#define DIO_TRIGGER_ANY 2     /* the input changes at all */

/* Hold times in milliseconds: 0 (fire at once), or MIN..MAX in steps of STEP. */
#define DIO_HOLD_MIN_MS 40UL
#define DIO_HOLD_MAX_MS 3600000UL
#define DIO_HOLD_STEP_MS 20UL

/* Sleep between poll cycles; a hold of a port-only handler (dio_watch_input)
 * counts as reached DIO_HOLD_SLACK_US early; event handlers and queues have
 * no slack. */
#define DIO_POLL_INTERVAL_US 100
#define DIO_HOLD_SLACK_US 24000

/* The range dio_set_poll_interval accepts, in microseconds. */
#define DIO_POLL_INTERVAL_MIN_US 100UL
#define DIO_POLL_INTERVAL_MAX_US 1000000UL

/*
 * Sets the process's poll interval: the interval of every watch and queue
 * that asks for none (see dio_watch_poll_interval); the thread polls at the
 * shortest interval asked for. DIO_ERR_ARG outside DIO_POLL_INTERVAL_MIN_US ..
 * DIO_POLL_INTERVAL_MAX_US, and nothing changes. Takes effect at once: a
 * sleeping poll thread plans its next cycle again. The longer the interval,
 * the less CPU the watcher costs and the later it sees a change (one interval
 * at most, plus the reads); a pulse shorter than the interval may be missed.
 * Hold times keep their meaning in milliseconds. May be called from any
 * thread, handlers included.
 */
int dio_set_poll_interval(unsigned long microseconds);

/* The poll interval in force, in microseconds. */
unsigned long dio_poll_interval(void);

/* One row of the watch table, one per input port. */
typedef struct DioWatchEntry {
    DioWatchHandler handler; /* null: none */
    int32_t trigger;         /* DIO_TRIGGER_*; DIO_TRIGGER_OFF: row off */
    int32_t last_level;      /* last level read, by the poll thread or a registration */
    uint64_t hold_us;        /* hold time in microseconds; 0: fire at once */
} DioWatchEntry;

/*
 * Registers, replaces or removes the watch on input `port`.
 *
 * A null `handler` or a `trigger` of DIO_TRIGGER_OFF removes the watch and
 * returns DIO_OK. Otherwise the checks run in this order: DIO_ERR_PORT,
 * DIO_ERR_ARG (trigger not 0, 1 or 2), DIO_ERR_HOLD_RANGE, DIO_ERR_HOLD_STEP.
 * A registration reads the input once, so a change before it is absorbed and
 * fires nothing; registering or removing a watch also drops any held event
 * still pending on that port. DIO_ERR_THREAD: the poll thread could not be
 * started, the watch is not registered, and a later registration tries again.
 *
 * With a hold time, the handler fires once readings spanning hold_ms less
 * DIO_HOLD_SLACK_US have all seen the new level, on that poll; a change
 * back first cancels it (DIO_TRIGGER_ANY restarts the wait instead; see
 * dio_watch_events for the event handlers' rule).
 *
 * Handlers run on the poll thread, one at a time, without the table's lock:
 * they may call every call of this header, this one included, for their own
 * port or another (a handler that removes or replaces its own watch is of
 * course still running until it returns). Called from any other thread, a
 * registration or removal returns only once the port's old handler is not
 * running, and the old handler is never called again; so a handler must not
 * wait for a thread that is changing its own port's watch. A slow handler
 * delays the other ports.
 *
 * The port-only handler hears of edges and reached holds. dio_watch_events
 * also reports failed reads.
 *
 * The poll thread sleeps while no watch is registered. A child process made
 * by fork() starts with no watches, and the parent's event queues are closed
 * in it (dio_queue_close releases them); its first registration starts a
 * poll thread of its own. A shared object that links this library must not be
 * unloaded (dlclose) while a watch was ever registered: the poll thread runs
 * on in its code for the life of the process.
 */
int dio_watch_input(int port, DioWatchHandler handler, int trigger, unsigned long hold_ms);

/* What an event record reports. */
#define DIO_EVENT_EDGE 0         /* a qualifying change, acted on at once (no hold time) */
#define DIO_EVENT_HELD 1         /* the input kept the level for the hold time */
#define DIO_EVENT_READ_FAILED 2  /* reading the input failed; reported once */
#define DIO_EVENT_READ_RESUMED 3 /* reading works again after DIO_EVENT_READ_FAILED */
#define DIO_EVENT_LOST 4         /* event queues only: `lost` events did not fit in the queue */

/* One event, valid for the duration of the handler call. */
typedef struct DioEvent {
    int32_t port;           /* 0-based input port; -1 for DIO_EVENT_LOST */
    int32_t kind;           /* DIO_EVENT_* */
    int32_t level;          /* the level that qualified; -1 for the read and lost events */
    uint64_t time_ns;       /* CLOCK_MONOTONIC of the reading that acted: for an edge or a
                               read report, the end of its request; for a held event, the
                               start of the request that reached the hold (at least the hold
                               time after the edge's); DIO_EVENT_LOST: of the last one lost */
    int32_t error;          /* DIO_EVENT_READ_FAILED: the errno of the failed read (EIO for a
                               level other than 0 or 1); 0 for the other kinds */
    int32_t reported_level; /* DIO_EVENT_READ_FAILED for a level other than 0 or 1:
                               the level the driver reported; 0 otherwise */
    uint64_t sequence;      /* event queues: 1, 2, 3 ... per queue, counting lost events too,
                               so a gap shows a loss; 0 for handler events */
    uint64_t lost;          /* DIO_EVENT_LOST: how many events were dropped at this place of
                               the stream (`sequence` is then that of the last one dropped);
                               0 for the other kinds */
} DioEvent;

/* Called with the event and the context given at registration. */
typedef void (*DioEventHandler)(const DioEvent *event, void *context);

/*
 * Registers, replaces or removes the watch on input `port` like
 * dio_watch_input, with a handler that receives an event record and
 * `context`. A failed read of a watched input is reported once
 * (DIO_EVENT_READ_FAILED), and once more when reads work again
 * (DIO_EVENT_READ_RESUMED, before any edge the working read shows); a failed
 * read changes nothing else: the last level and a pending hold stay. A read
 * that reports a level other than 0 or 1 counts as failed.
 *
 * A held event reports a change the input kept, exactly: only once readings
 * spanning the whole hold time all saw the new level, never before (the edge
 * counts from the end of the first reading that saw it, the hold from the
 * start of the reading that reaches it). For every trigger kind,
 * DIO_TRIGGER_ANY included, a change back before the hold is reached cancels
 * the pending event, since the input ended where it started. So a pulse
 * shorter than the hold time reports nothing, and a bounce that ends on the
 * new level reports it once the level has held since the last edge.
 *
 * `start_level` may be null. Otherwise the registration's read must succeed
 * (else DIO_ERR_DEVICE with errno set, and nothing changes), and on DIO_OK `*start_level`
 * holds the level it read: the one the first change is measured against.
 */
int dio_watch_events(int port, DioEventHandler handler, void *context, int trigger,
                     unsigned long hold_ms, int *start_level);

/* Reports the trigger kind and hold time (ms) registered for `port`: a row
 * never registered, or removed, reports DIO_TRIGGER_OFF and 0. DIO_ERR_ARG
 * for a null pointer. */
int dio_watch_settings(int port, int *trigger, unsigned long *hold_ms);

/*
 * Watches owned by their context. Code that wraps the watcher (a binding, a
 * plugin, several shared objects of one program) names its event handler
 * watches by port and context, and leaves to the library what the process
 * must share: which inputs have a watch, and which handler runs.
 *
 * dio_watch_claim registers like dio_watch_events, but only on an input with
 * no watch of either kind: else DIO_ERR_BUSY, and nothing changes. The check
 * and the registration are one step, so of two threads that claim one input
 * at once, one gets it. A null handler or DIO_TRIGGER_OFF is DIO_ERR_ARG.
 * The checks run in dio_watch_events' order, then DIO_ERR_BUSY before the
 * input is read.
 */
int dio_watch_claim(int port, DioEventHandler handler, void *context, int trigger,
                    unsigned long hold_ms, int *start_level);

/*
 * Changes the event handler watch on input `port` registered with `context`
 * (by dio_watch_claim or dio_watch_events), if it is still the input's watch:
 * DIO_ERR_CLOSED when the input has no watch, another one, or a parent's in a
 * child made by fork, and then nothing changes. Checks port, trigger kind and
 * hold time as dio_watch_events does, before that.
 *
 * A trigger of DIO_TRIGGER_OFF removes the watch, as dio_watch_events with a
 * null handler would. Called from any thread but the poll thread, it returns
 * only once no handler with `context` runs, whether the watch was removed or
 * was replaced before.
 *
 * Any other trigger changes the trigger kind and hold time in place, without
 * reading the input: the watch keeps the level it last saw, so a change of
 * the input is judged by the old settings up to the call and by the new ones
 * after it, and none is absorbed as a new registration's read would absorb
 * it. A held event still pending stays when the new trigger kind selects its
 * level, counted from its edge against the new hold time: reported at the
 * first reading that reaches it (the next one when it has passed already),
 * or, with a hold time of 0, as an edge at the next reading that still shows
 * its level (a change back cancels it). The handler, its poll interval and
 * a failed read already reported stay; events judged before the call may
 * still reach the handler after it returns.
 */
int dio_watch_change(int port, const void *context, int trigger, unsigned long hold_ms);

/* Stores the context of the event handler watch on `port` in `*context`;
 * null when the input has no watch or a port-only one (dio_watch_input).
 * DIO_ERR_ARG for a null pointer. */
int dio_watch_context(int port, void **context);

/* Stores in `*context` the context of the event handler the calling thread
 * is running: the poll thread inside a dio_watch_events or dio_watch_claim
 * handler (or a child forked from inside one, until it returns). Null for
 * any other thread, and between handlers or in a port-only handler. So a
 * wrapper that frees a watch's context knows when the watch is being removed
 * from inside its own handler, which is still running: it frees the context
 * once the handler returns. DIO_ERR_ARG for a null pointer. */
int dio_watch_running(void **context);

/*
 * Per-watch poll interval. The poll thread reads at the shortest interval
 * that any live watch or event queue asks for; watches and queues that ask
 * for none use the process's interval (dio_set_poll_interval). Sets the
 * interval the watch on input `port` asks for: 0 asks for none, otherwise
 * DIO_POLL_INTERVAL_MIN_US .. DIO_POLL_INTERVAL_MAX_US (else DIO_ERR_ARG).
 * The request belongs to the registered watch: removing or replacing the
 * watch drops it. DIO_ERR_PORT for a port outside 0..3; DIO_ERR_CLOSED when
 * no watch is registered on the port. Takes effect at once, not after the
 * current sleep.
 */
int dio_watch_poll_interval(int port, unsigned long microseconds);

/*
 * Event queues. An application opens a queue for the inputs it chooses and
 * reads their events at its own pace, from any thread, in batches; nothing of
 * the application runs on the poll thread. Each queue has a descriptor that
 * is readable (POLLIN) while events wait, for poll, epoll or an event loop;
 * it is close-on-exec and belongs to the queue (never read or close it).
 *
 * A queue is named by a handle, a positive int never reused in the process,
 * so a call with a closed handle is DIO_ERR_CLOSED, never a crash.
 *
 * Events that find the queue full are counted, not stored; the count reaches
 * the reader in the stream itself as one DIO_EVENT_LOST event at the place of
 * the loss, after the events stored before it and before any later event;
 * losses in a row make one such event. A queue never holds more than
 * `capacity` events, its DIO_EVENT_LOST event included (a loss that finds no
 * room waits outside the ring and is handed to the reader right after the
 * events before it). The ring is allocated at the open: delivering an event
 * allocates nothing.
 *
 * The hold and edge rules are those of dio_watch_events; each queue judges
 * them on its own, so several queues may watch one input with different
 * settings, alongside a handler watch on it.
 */

/* Queue capacity bound, in events. */
#define DIO_QUEUE_CAPACITY_MAX 65536UL

typedef struct DioQueueConfig {
    uint32_t inputs; /* bit mask of input ports: bit 0 is input 0; at least one, none above bit 3 */
    int32_t trigger; /* DIO_TRIGGER_TO_HIGH, DIO_TRIGGER_TO_LOW or DIO_TRIGGER_ANY */
    uint64_t hold_ms;  /* 0, or DIO_HOLD_MIN_MS..DIO_HOLD_MAX_MS in steps of DIO_HOLD_STEP_MS */
    uint32_t capacity; /* 1 .. DIO_QUEUE_CAPACITY_MAX events */
    uint32_t poll_interval_us; /* 0: the process's interval; else 100 .. 1000000 */
} DioQueueConfig;

/*
 * Opens a queue. Checks, in order: DIO_ERR_ARG for a null pointer, a mask
 * with no input or one above input 3, a trigger other than 0..2, a capacity or
 * interval out of range; DIO_ERR_HOLD_RANGE; DIO_ERR_HOLD_STEP. Each chosen
 * input is read once at the open, so the first change is measured against
 * that level. `start_levels` may be null; otherwise every chosen input's read
 * must succeed (else DIO_ERR_DEVICE, errno set, nothing opened) and
 * start_levels[port] holds its level for each chosen port (other entries are
 * left as they were). Without `start_levels`, an input whose read fails
 * starts failing: its first event is DIO_EVENT_READ_FAILED, and its first good
 * read (DIO_EVENT_READ_RESUMED) gives the level changes are measured against.
 * DIO_ERR_RESOURCE: no memory or descriptor, for the queue or for the
 * start levels' read (errno set);
 * DIO_ERR_THREAD: the poll thread could not be started. On any failure
 * nothing is opened. On DIO_OK `*queue` holds the handle.
 */
int dio_queue_open(const DioQueueConfig *config, int *queue, int *start_levels);

/* The queue's descriptor, in `*fd`. DIO_ERR_ARG for a null pointer;
 * DIO_ERR_CLOSED for a closed handle. */
int dio_queue_fd(int queue, int *fd);

/*
 * Moves up to `max` waiting events, oldest first, into events[0 .. max - 1],
 * and their number into `*count`. `timeout_ms`: 0 does not wait, -1 waits
 * for ever, otherwise waits up to that long for a first event; a time-out is
 * DIO_OK with `*count` 0. DIO_ERR_ARG for a null pointer, `max` 0 or a
 * timeout below -1. Any number of threads may read one queue; each event
 * goes to one of them. A queue closed while a thread waits in this call
 * wakes that thread with DIO_ERR_CLOSED. A handler must not wait here (the
 * poll thread would wait for itself): it may read with a timeout of 0, and
 * any other timeout from a handler is DIO_ERR_ARG.
 */
int dio_queue_read(int queue, DioEvent *events, unsigned max, int timeout_ms, unsigned *count);

/* The number of events lost to a full queue since it opened, in `*lost`.
 * DIO_ERR_ARG for a null pointer. */
int dio_queue_lost(int queue, uint64_t *lost);

/*
 * Closes the queue: stops its watching, wakes its waiting readers with
 * DIO_ERR_CLOSED, waits for them to leave, and closes its descriptor (so a
 * caller polling the descriptor must stop before closing). Waiting events
 * are discarded. DIO_ERR_CLOSED for a handle already closed.
 */
int dio_queue_close(int queue);

/*
 * Serial interface requests, for programs other than wiremode: the
 * interface code carried in serial_struct's `port` member (0 RS-232,
 * 1 RS-485 2 wires, 2 RS-422, 3 RS-485 4 wires, 4 none set). Nothing is
 * printed: DIO_ERR_DEVICE with errno on a failed open (O_RDWR | O_NONBLOCK |
 * O_CLOEXEC) or request. The write is a read-modify-write of the whole
 * record with only `port` changed; it admits codes 0..3 (else DIO_ERR_ARG).
 */
#define DIO_SERIAL_RS232 0
#define DIO_SERIAL_RS485_2W 1
#define DIO_SERIAL_RS422 2
#define DIO_SERIAL_RS485_4W 3
#define DIO_SERIAL_NONE 4
int dio_serial_interface_read(const char *node, unsigned *code);
int dio_serial_interface_write(const char *node, unsigned code);

#ifdef __cplusplus
}
#endif

#endif /* DIO_DIO_H */
