// common/layers.h: how the program is put together. Nothing to compile here: this is the one place
// that states the layer order and the daemon-wide lock order; every module header's "Locks:" line
// says where its locks sit in it. Keep both lists true when adding a module or a lock.
//
// Layers (an include may only point to the same or an earlier layer; no cycles between folders):
//   1. common     Status, byte codecs, UniqueFd, MessageSink (what a lower layer reports through).
//   2. platform   log, time formats, record files, threads, endpoints, child processes, signals,
//                 the process state (running flag, base directory, verbosity).
//   3. cli        the interpreter core: command records, dispatch, the context (a MessageSink),
//                 variables, loops, functions, command files, the `cmd`, `set`, `function` menus.
//                 Subsystems put their command handlers next to their own code, so the core sits
//                 below them.
//      client     the client side of the command language (reply framing, exit statuses, quoting)
//                 for qarvo-cli; knows nothing of the interpreter.
//   4. store      keyed databases (LDB) and, later, time value arrays, period sets and periods.
//      flow       decoders, templates, the flow record and its components (may use store).
//   5. site, collect, user, admin, analysis, sched, report, domain, engine: the subsystems (prefix
//      trees sit low in analysis because sites, domains and filters use them; the collector (collect)
//      and period database sets sit above sites and domains: collect uses site and admin's relay,
//      neither of them uses collect; domain sits on site, user and admin, and a site reaches its
//      domains only through the parts the application hands it; the analysis engine (engine)
//      sits on all of them and only the application wires it).
//   6. app        main, start-up and shutdown order, the CLI server, the root menu table and the
//                 wiring of the store's environment. Only this layer knows every subsystem.
//
// Ownership: the application object (app/application.h) owns what lives from start-up to shutdown
// and passes it to who needs it; its start() and stop() are the one place for the order of both.
// What stays process-wide is listed there with the reason for each (signal handlers, the log
// writer, Terminate, and command handlers, which the static menu tables give only a context).
// A lower layer asks nothing of a higher one through a hook pointer: the stop request that writes
// the databases first is store::request_stop (store/stop.h), not a hook in the platform.
//
// Lock order (take from the top down; a lock marked "leaf" calls nothing that locks):
//   a site's analysis mutex (site/site_table.h: held for one analysed file or live buffer; the
//   collector only tries it, under a buffer lock)
//   state mutex (platform/state.h; signal handlers never take it)
//   site-table lock, then a site's reference lock, aspects lock (analysis/aspect.h), domain-list
//   lock or router lock (the aspects lock before the domain-list lock). One exception: opening
//   period databases under `aspect set periods` names them through the store's look-ups, which
//   take the site-table lock (shared) under the aspects, domain-list and domain locks. That is
//   safe only because no code takes an aspects, domain-list or domain lock while holding the
//   site-table lock (site parts are created and closed outside it): keep it so.
//   a domain's own lock (domain/domain.h), never held together with the trees' locks
//   per-site ASN tree lock, then subnet tree lock (an analysis pass holds both, shared, for the
//   flows of one packet: domain::TreeReader)
//   a site's flow mutex, then one of its flow buffer locks, then (read only) the site's settings
//   lock; the collector's site-state table lock and a buffer's name lock are leaves
//   (collect/site_flow.h).
//   a site's ACL list lock, then an ACL's lock (analysis/acl_ref.h; filters match under the latter)
//   relay lock (admin/settings.h)
//   user-list lock, then a record file's lock (platform/record.h), then a user's own lock
//   session database lock, then the session hold table (leaf)
//   cron lock, job lock
//   label store lock (admin/labels.h), template store lock (flow/template_store.h)
//   BDB list lock, a BDB's lock (store/period_set.h)
//   LDB list lock, an LDB's lock, a working set's lock
//   leaves: thread registry and process list (platform/threads.h), CLI client table
//   (app/cli_server.h), login throttle table (user/login_throttle.h), compressor table, a
//   user's function list (cli/body.h), the period table and the period bounds cache
//   (store/period.h), the log's own lock.
#pragma once
