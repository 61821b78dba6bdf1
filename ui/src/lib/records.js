// The records the page reads from the program, as its commands send them. The page checks its use of
// them against these types (svelte-check, in `npm test`), so a key renamed on either side fails there.

/** @typedef {'sqlserver' | 'mysql' | 'postgres' | 'mongodb' | 'tcp'} DbKind */

/** @typedef {'connecting' | 'connected' | 'cutOff' | 'error'} ConnectionState */

/**
 * @typedef {object} ConnectionStatus
 * @property {ConnectionState} state
 * @property {string | null} message
 * @property {string} since
 */

/**
 * @typedef {object} DatabaseKind  a client connection: this PC reaches a database on a local port
 * @property {'database'} type
 * @property {number} port
 * @property {DbKind} db
 */

/**
 * @typedef {object} ShareKind  a share connection: this PC is the server
 * @property {'share'} type
 * @property {string} user
 */

/**
 * @typedef {object} DbVerdict
 * @property {boolean} ok
 * @property {string | null} product
 * @property {string | null} version
 * @property {string | null} problem
 * @property {DbKind | null} found  another engine found on the port
 */

/** @typedef {DbVerdict & { at: string }} DbCheck */

/**
 * @typedef {object} SqlInstance
 * @property {string} name
 * @property {boolean} running
 * @property {boolean} tcpEnabled
 * @property {number} tcpPort  0 when not set
 * @property {number} dynamicPort  0 when not set
 */

/**
 * @typedef {object} ApiCheck
 * @property {boolean} ok
 * @property {number | null} status
 * @property {string | null} problem
 */

/**
 * @typedef {object} LinkService
 * @property {string} name
 * @property {number} port
 * @property {boolean} https
 * @property {boolean} public
 * @property {string} url
 */

/**
 * @typedef {object} ShareReport
 * @property {string} version
 * @property {string} customerName
 * @property {string} hostname
 * @property {boolean} appAccess
 * @property {number} appPort
 * @property {boolean} appHttps
 * @property {string} appRoute
 * @property {string} appUrl
 * @property {boolean} dbAccess
 * @property {number} dbPort
 * @property {DbKind} dbKind
 * @property {number} remotePCs
 * @property {LinkService[]} services
 * @property {boolean} dbListening
 * @property {boolean} appListening
 * @property {DbVerdict | null} database
 * @property {SqlInstance[]} instances
 * @property {ApiCheck | null} api
 * @property {(ApiCheck | null)[]} serviceChecks
 */

/**
 * @typedef {object} ConnectionView
 * @property {string} id
 * @property {DatabaseKind | ShareKind} kind
 * @property {string} customerName
 * @property {string} pcName
 * @property {string} server
 * @property {string} createdAt
 * @property {ConnectionStatus | null} status
 * @property {ShareReport | null} share
 * @property {DbCheck | null} check
 */

/**
 * @typedef {object} UpdateState
 * @property {string} version
 * @property {boolean} checking
 * @property {string | null} installing
 * @property {string | null} message
 * @property {string | null} checkedAt
 */

/**
 * @typedef {object} ApiTestResult
 * @property {boolean} ok
 * @property {number | null} status
 * @property {string} url
 * @property {number} ms
 * @property {string} body
 * @property {string | null} problem
 */

export {};
