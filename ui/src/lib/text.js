// The page's wording rules that do not depend on the page state: display names, counts,
// connection strings, the example curl line and the footer's update line.

/** @typedef {import('./records.js').ConnectionView} ConnectionView */
/** @typedef {import('./records.js').ShareReport} ShareReport */
/** @typedef {import('./records.js').SqlInstance} SqlInstance */
/** @typedef {import('./records.js').DbVerdict} DbVerdict */
/** @typedef {import('./records.js').UpdateState} UpdateState */

export const DEFAULT_PORT = 14333;

const KIND_NAMES = {
  sqlserver: 'SQL Server',
  mysql: 'MySQL / MariaDB',
  postgres: 'PostgreSQL',
  mongodb: 'MongoDB',
  tcp: 'the program'
};

/**
 * Display name of a database kind; an unknown kind reads as SQL Server, the default kind.
 * @param {string | null | undefined} kind
 */
export function kindName(kind) {
  return Object.hasOwn(KIND_NAMES, kind) ? KIND_NAMES[kind] : KIND_NAMES.sqlserver;
}

/**
 * The text shown for a failure value: commands fail with their message text.
 * @param {unknown} failure
 * @returns {string}
 */
export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure !== null && typeof failure === 'object' && 'message' in failure && typeof failure.message === 'string')
    return failure.message;
  return 'Something went wrong.';
}

/**
 * "1 client", "0 clients", "3 programs".
 * @param {number} n
 * @param {string} word
 */
export function countText(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

const CLIENT_LABELS = {
  connecting: 'Connecting…',
  connected: 'Connected',
  cutOff: 'Cut off',
  error: 'Not connected'
};

const SHARE_LABELS = {
  connecting: 'Connecting…',
  connected: 'Sharing',
  cutOff: 'Stopped',
  error: 'Not connected'
};

/**
 * The state of a card: its status's state, "connecting" before the first status.
 * @param {ConnectionView} connection
 * @returns {import('./records.js').ConnectionState}
 */
export function stateOf(connection) {
  return connection.status?.state ?? 'connecting';
}

/** @param {ConnectionView} connection */
export function chipLabel(connection) {
  const labels = connection.kind?.type === 'share' ? SHARE_LABELS : CLIENT_LABELS;
  return labels[stateOf(connection)] ?? labels.connecting;
}

/** @param {ConnectionView | null} connection */
export function isShare(connection) {
  return connection.kind?.type === 'share';
}

/**
 * Database kind of a connection: the client's recorded kind, or the share report's.
 * @param {ConnectionView} connection
 * @returns {import('./records.js').DbKind}
 */
export function dbKindOf(connection) {
  if (isShare(connection)) return connection.share?.dbKind ?? 'sqlserver';
  return /** @type {import('./records.js').DatabaseKind} */ (connection.kind)?.db ?? 'sqlserver';
}

/** @param {ConnectionView} connection */
export function localPortOf(connection) {
  return isShare(connection) ? 0 : /** @type {import('./records.js').DatabaseKind} */ (connection.kind)?.port;
}

/**
 * What database tools are given for a client connection; none for a plain TCP program.
 * @param {ConnectionView} connection
 */
export function connectionString(connection) {
  const port = localPortOf(connection);
  switch (dbKindOf(connection)) {
    case 'tcp':
      return null;
    case 'mysql':
      return `Server=127.0.0.1;Port=${port};Database=<database>;Uid=<user>;Pwd=<password>;`;
    case 'postgres':
      return `Host=127.0.0.1;Port=${port};Database=<database>;Username=<user>;Password=<password>;`;
    case 'mongodb':
      return `mongodb://<user>:<password>@127.0.0.1:${port}/?directConnection=true`;
    default:
      return `Server=${connection.server};Database=<database>;User Id=<SQL login>;Password=<password>;Encrypt=True;TrustServerCertificate=True;`;
  }
}

/** @param {string} kind */
export function howToConnectTitle(kind) {
  if (kind === 'sqlserver') return 'How to connect SQL Server Management Studio or the ERP';
  if (kind === 'tcp') return 'How to connect';
  return `How to connect to ${kindName(kind)}`;
}

/**
 * Time of day in the viewer's zone and locale, two-digit hour and minute.
 * @param {string} rfc3339
 */
export function localTime(rfc3339) {
  const at = new Date(rfc3339);
  if (Number.isNaN(at.getTime())) return '';
  return at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// ---- share reports

const START_HINTS = {
  mysql: 'Start MySQL / MariaDB and check its port (my.cnf or my.ini: port) and that bind-address allows 127.0.0.1.',
  postgres: 'Start PostgreSQL and check its port in postgresql.conf, and that listen_addresses includes localhost.',
  mongodb: 'Start MongoDB and check net.port in mongod.conf, and that net.bindIp includes 127.0.0.1.',
  tcp: 'Start the program and check the port it listens on.'
};

/** @param {string} kind */
export function startHint(kind) {
  return START_HINTS[kind] ?? null;
}

/** @param {number | null | undefined} port */
function isSet(port) {
  return port !== null && port !== undefined && port !== 0;
}

/**
 * The TCP part of an instance line, with its port apart so that the line can show it in the
 * monospace face: "TCP/IP on, port {0}", "TCP/IP on, dynamic port {0} (changes on restart)", "TCP/IP
 * on, no port set" or "TCP/IP off".
 * @param {SqlInstance} instance
 * @returns {{ lead: string, port: number | null, tail: string }}
 */
export function tcpText(instance) {
  if (!instance.tcpEnabled) return { lead: 'TCP/IP off', port: null, tail: '' };
  if (isSet(instance.tcpPort)) return { lead: 'TCP/IP on, port ', port: instance.tcpPort, tail: '' };
  if (isSet(instance.dynamicPort))
    return { lead: 'TCP/IP on, dynamic port ', port: instance.dynamicPort, tail: ' (changes on restart)' };
  return { lead: 'TCP/IP on, no port set', port: null, tail: '' };
}

/**
 * The instance already listens where the share expects the database.
 * @param {SqlInstance} instance
 * @param {number} dbPort
 */
export function instanceReady(instance, dbPort) {
  return instance.tcpEnabled && instance.tcpPort === dbPort;
}

/**
 * @param {SqlInstance} instance
 * @param {number} dbPort
 */
export function instanceGreen(instance, dbPort) {
  return instance.running && instanceReady(instance, dbPort);
}

/**
 * "Set up on port {0}" belongs on an instance line only when the check failed and set-up helps.
 * @param {DbVerdict} verdict
 * @param {SqlInstance} instance
 * @param {number} dbPort
 */
export function canFixInstance(verdict, instance, dbPort) {
  return !verdict.ok && instance.running && !instanceReady(instance, dbPort);
}

/** @param {SqlInstance[]} instances */
export function anyDynamicOrFixedPort(instances) {
  return instances.some((i) => i.tcpEnabled && (isSet(i.tcpPort) || isSet(i.dynamicPort)));
}

/** @param {ShareReport | null} report */
export function isHostRoute(report) {
  return report?.appRoute === 'host';
}

/** @param {ConnectionView} connection */
export function publicApiBase(connection) {
  const report = connection.share;
  if (report?.appUrl) return report.appUrl;
  return `https://${report?.hostname ? report.hostname : connection.server}`;
}

/** @param {ShareReport} report */
export function localApiBase(report) {
  return `${report.appHttps ? 'https' : 'http'}://localhost:${report.appPort}`;
}

/** @param {ShareReport} report */
export function sharedProgramCount(report) {
  return (report.appAccess ? 1 : 0) + (report.services?.length ?? 0);
}

/**
 * @param {string} apiPath
 * @param {boolean} hostRoute
 */
export function curlPath(apiPath, hostRoute) {
  let path = apiPath.trim();
  if (path === '') path = hostRoute ? '/' : '/api/';
  return path.startsWith('/') ? path : `/${path}`;
}

/**
 * The example line for an app or a script; the key itself never stands in it.
 * @param {string} method
 * @param {string} apiPath
 * @param {ConnectionView} connection
 */
export function curlLine(method, apiPath, connection) {
  const parts = ['curl'];
  if (method !== 'GET') parts.push('-X', method);
  parts.push('-H', '"X-Kavel-Key: <app key>"');
  parts.push(`"${publicApiBase(connection)}${curlPath(apiPath, isHostRoute(connection.share))}"`);
  return parts.join(' ');
}

// ---- footer

/**
 * The footer's update line: its text after "Version {0}" and whether the check button follows.
 * @param {UpdateState} state
 */
export function updateLine(state) {
  const version = `Version ${state.version ?? ''}`;
  if (state.installing) {
    return {
      text: `${version} · Installing version ${state.installing}; the app restarts and reconnects by itself.`,
      button: false
    };
  }
  if (state.checking === true) return { text: `${version} · Checking for updates…`, button: false };
  const message = state.message ? ` ${state.message}` : '';
  return { text: `${version} · Updates install by themselves.${message}`, button: true };
}
