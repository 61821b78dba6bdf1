import { describe, expect, it } from 'vitest';
import {
  card,
  deferred,
  fakeNative,
  instance,
  mockClipboard,
  renderPage,
  report,
  screen,
  shareConn,
  status,
  textOf,
  waitFor,
  within
} from './helpers.js';

const NAME = 'Bakery North server';

async function showShare(fields = {}, answers = {}) {
  const c = shareConn({ customerName: 'Bakery North', ...fields });
  const native = fakeNative({ list_connections: [c], ...answers });
  const page = await renderPage();
  return { c, native, ...page, box: card(NAME) };
}

/** The facts list's items as text, in order. */
function facts(box) {
  return [...box.querySelectorAll('.facts > li')].map(textOf);
}

function factStarting(box, start) {
  return [...box.querySelectorAll('.facts > li')].find((li) => textOf(li).startsWith(start));
}

describe('share form', () => {
  it('has its texts and sends the code as typed', async () => {
    const add = deferred();
    const native = fakeNative({ add_share: () => add.promise });
    const { user } = await renderPage();
    await user.click(screen.getByRole('button', { name: 'Share this PC' }));
    expect(screen.getByRole('heading', { name: 'Share this PC as a server' })).toBeInTheDocument();
    const code = screen.getByLabelText('Server code');
    expect(code).toHaveFocus();
    expect(code).toBeRequired();
    expect([code.placeholder, code.getAttribute('autocomplete'), code.getAttribute('spellcheck')]).toEqual([
      'TR-XXXX-XXXX-XXXX',
      'off',
      'false'
    ]);
    const form = code.closest('form');
    expect(textOf(form.querySelector('p.muted'))).toBe(
      'In Tovrin Kavel, open the room and choose New code for its server code. Then turn on Remote database access there and add the clients.'
    );
    expect([...form.querySelectorAll('p.muted b')].map(textOf)).toEqual(['New code', 'Remote database access']);
    expect(textOf(form.querySelector('.warn-box'))).toBe(
      'If this PC syncs branches with the Tovrin Sync App, enter the code there instead (as its activation code): the Sync App shares the database too. A code used here moves the link away from the Sync App.'
    );
    const submit = within(form).getByRole('button', { name: 'Share this PC' });
    expect(submit).toBeDisabled();
    await user.type(code, 'TR-1111-2222-3333 ');
    await user.click(submit);
    expect(native.argsOf('add_share')).toEqual([{ code: 'TR-1111-2222-3333 ' }]);
    expect(within(form).getByRole('button', { name: 'Activating…' })).toBeDisabled();
    add.reject('That server code was already used.');
    expect(await within(form).findByRole('alert')).toHaveTextContent('That server code was already used.');
    expect(within(form).getByRole('button', { name: 'Share this PC' })).toBeEnabled();
  });
});

describe('share card', () => {
  it('before the first report shows only its row, the diagram with the PC name, the state and the actions', async () => {
    const { box } = await showShare({ pcName: 'OFFICE-PC', status: status('error', 'frpc stopped.') });
    expect(within(box).getByRole('heading', { name: 'Bakery North' })).toBeInTheDocument();
    expect(within(box).getByText('Server · this PC: OFFICE-PC')).toBeInTheDocument();
    const diagram = box.querySelector('.diagram');
    expect([...diagram.querySelectorAll('.node-name')].map(textOf)).toEqual([
      'Clients & apps',
      'Tovrin relay',
      'This PC'
    ]);
    expect([...diagram.querySelectorAll('.node-sub')].map(textOf)).toEqual(['from anywhere', 'encrypted', 'OFFICE-PC']);
    expect(box.querySelector('.status-alert')).toHaveTextContent('frpc stopped.');
    expect(box.querySelector('.facts')).toBeNull();
    expect(within(box).queryByText(/Changes made in Tovrin Kavel/)).not.toBeInTheDocument();
    expect(within(box).getAllByRole('button').map(textOf)).toEqual(['Retry now', 'Stop sharing']);
  });

  it.each([
    [null, 'Connecting…', 'amber'],
    ['connected', 'Sharing', 'good'],
    ['cutOff', 'Stopped', 'critical'],
    ['error', 'Not connected', 'amber']
  ])('state %j shows %j and a %s second wire', async (state, label, wire) => {
    const { box } = await showShare({ status: state ? status(state) : null });
    expect(box.querySelector('.chip')).toHaveTextContent(label);
    expect([...box.querySelectorAll('[data-wire]')].map((w) => w.dataset.wire)).toEqual(['good', wire]);
  });

  it('when connected says where this PC is the server and offers no "Retry now"', async () => {
    const { box } = await showShare({ status: status('connected'), share: report() });
    expect(textOf(box.querySelector('p.connected-line'))).toBe(
      'This PC is the server Bakery North on Tovrin Kavel, at bakery-north.kavel.example.'
    );
    expect(within(box).queryByRole('button', { name: 'Retry now' })).not.toBeInTheDocument();
    expect(
      within(box).getByText('Changes made in Tovrin Kavel reach this PC within a minute. Keep this app running.')
    ).toBeInTheDocument();
  });

  it.each([
    ['sqlserver', 1433, 'SQL Server · port 1433'],
    ['tcp', 9000, 'program · port 9000'],
    ['postgres', 5432, 'PostgreSQL · port 5432']
  ])('with a %s report the diagram names the database and its port', async (dbKind, dbPort, sub) => {
    const { box } = await showShare({ share: report({ dbKind, dbPort }) });
    expect(textOf(box.querySelector('.diagram .side:last-child .node-sub'))).toBe(sub);
  });
});

describe('facts list', () => {
  it.each([
    [0, 'Remote database access: on, SQL Server on port 1433, 0 clients allowed.'],
    [1, 'Remote database access: on, SQL Server on port 1433, 1 client allowed.'],
    [2, 'Remote database access: on, SQL Server on port 1433, 2 clients allowed.'],
    [25, 'Remote database access: on, SQL Server on port 1433, 25 clients allowed.']
  ])('with %i remote PCs', async (remotePCs, text) => {
    const { box } = await showShare({ share: report({ remotePCs }) });
    expect(facts(box)[0]).toBe(text);
    expect(factStarting(box, 'Remote database access:').querySelector('code')).toHaveTextContent('1433');
  });

  it('names "a program" for a plain TCP share', async () => {
    const { box } = await showShare({ share: report({ dbKind: 'tcp', dbPort: 9000, remotePCs: 1 }) });
    expect(facts(box)[0]).toBe('Remote database access: on, a program on port 9000, 1 client allowed.');
  });

  it('with database access off tells where to turn it on, and shows no check box', async () => {
    const { box } = await showShare({ share: report({ dbAccess: false }) });
    expect(facts(box)[0]).toBe(
      'Remote database access: off. Turn it on for Bakery North in Tovrin Kavel, then add the clients there.'
    );
    expect(box.querySelector('.facts > li.checks')).toBeNull();
  });

  const failed = (problem, found = null) => ({ ok: false, product: null, version: null, problem, found });
  it.each([
    [
      'tcp ok',
      'tcp',
      9000,
      { ok: true, product: null, version: null, problem: null, found: null },
      'The program answers on port 9000. Clients can reach it.',
      'ok'
    ],
    [
      'SQL Server with its version',
      'sqlserver',
      1433,
      { ok: true, product: 'SQL Server 2022', version: '16.0.1000', problem: null, found: null },
      "SQL Server 2022 answers on port 1433 (16.0.1000). Clients can log in with this PC's SQL Server logins.",
      'ok'
    ],
    [
      'MySQL with a version, which is not shown',
      'mysql',
      3306,
      { ok: true, product: 'MariaDB 10.11.6', version: '10.11.6', problem: null, found: null },
      "MariaDB 10.11.6 answers on port 3306. Clients can log in with this PC's MySQL / MariaDB logins.",
      'ok'
    ],
    [
      'PostgreSQL without a product',
      'postgres',
      5432,
      { ok: true, product: null, version: null, problem: null, found: null },
      "PostgreSQL answers on port 5432. Clients can log in with this PC's PostgreSQL logins.",
      'ok'
    ],
    [
      'a failed database',
      'mongodb',
      27017,
      failed('Nothing answers on port 27017.'),
      'Nothing answers on port 27017. Clients cannot log in yet.',
      'bad'
    ],
    [
      'a failed program',
      'tcp',
      9000,
      failed('Nothing answers on port 9000.'),
      'Nothing answers on port 9000. Clients cannot reach it yet.',
      'bad'
    ]
  ])('verdict line: %s', async (_, dbKind, dbPort, database, text, tone) => {
    const { box } = await showShare({ share: report({ dbKind, dbPort, database }) });
    const line = box.querySelector('.facts > li.checks .check-line');
    expect(textOf(line)).toBe(text);
    expect(line.dataset.tone).toBe(tone);
  });

  it.each([
    [
      'mysql',
      'Start MySQL / MariaDB and check its port (my.cnf or my.ini: port) and that bind-address allows 127.0.0.1. Or change the port in Tovrin Kavel to the one it uses.'
    ],
    [
      'postgres',
      'Start PostgreSQL and check its port in postgresql.conf, and that listen_addresses includes localhost. Or change the port in Tovrin Kavel to the one it uses.'
    ],
    [
      'mongodb',
      'Start MongoDB and check net.port in mongod.conf, and that net.bindIp includes 127.0.0.1. Or change the port in Tovrin Kavel to the one it uses.'
    ],
    [
      'tcp',
      'Start the program and check the port it listens on. Or change the port in Tovrin Kavel to the one it uses.'
    ]
  ])('hint for a failed %s check', async (dbKind, hint) => {
    const { box } = await showShare({ share: report({ dbKind, dbPort: 4000, database: failed('Nothing answers.') }) });
    expect(textOf(box.querySelector('.hint'))).toBe(hint);
  });

  it.each([
    [
      'no instances',
      [],
      'In SQL Server Configuration Manager, turn on TCP/IP for the instance and set IPAll → TCP Port to 1433 (clear TCP Dynamic Ports), then restart SQL Server. Or change the port in Tovrin Kavel to the one it uses.'
    ],
    [
      'an instance on a dynamic port',
      [instance({ tcpPort: 0, dynamicPort: 51000 })],
      'Or change the port in Tovrin Kavel to the one the instance uses (a dynamic port changes when SQL Server restarts, so set a fixed one).'
    ],
    [
      'an instance on another fixed port',
      [instance({ tcpPort: 1533 })],
      'Or change the port in Tovrin Kavel to the one the instance uses (a dynamic port changes when SQL Server restarts, so set a fixed one).'
    ],
    [
      'an instance with TCP off',
      [instance({ tcpEnabled: false, tcpPort: 1433 })],
      'Or change the port in Tovrin Kavel to the one the instance uses.'
    ],
    [
      'an instance with no port set',
      [instance({ tcpPort: 0, dynamicPort: 0 })],
      'Or change the port in Tovrin Kavel to the one the instance uses.'
    ]
  ])('SQL Server hint with %s', async (_, instances, hint) => {
    const { box } = await showShare({
      share: report({ database: failed('SQL Server does not answer on port 1433.'), instances })
    });
    const p = box.querySelector('.hint');
    expect(textOf(p)).toBe(hint);
    if (instances.length === 0)
      expect([...p.querySelectorAll('b')].map(textOf)).toEqual(['TCP/IP', 'IPAll → TCP Port']);
  });

  it.each(['sqlserver', 'mysql', 'tcp'])('a %s check that found another engine shows no hint', async (dbKind) => {
    const { box } = await showShare({
      share: report({ dbKind, database: failed('MySQL answers on port 1433, not SQL Server.', 'mysql') })
    });
    expect(box.querySelector('.hint')).toBeNull();
  });

  it.each([
    [
      'running, on the share port',
      { running: true, tcpEnabled: true, tcpPort: 1433 },
      'Instance SQLEXPRESS: running, TCP/IP on, port 1433',
      'ok',
      false
    ],
    [
      'running, on another port',
      { running: true, tcpEnabled: true, tcpPort: 1533 },
      'Instance SQLEXPRESS: running, TCP/IP on, port 1533',
      'muted',
      true
    ],
    [
      'running, dynamic port',
      { running: true, tcpEnabled: true, tcpPort: 0, dynamicPort: 51000 },
      'Instance SQLEXPRESS: running, TCP/IP on, dynamic port 51000 (changes on restart)',
      'muted',
      true
    ],
    [
      'running, no port',
      { running: true, tcpEnabled: true, tcpPort: 0, dynamicPort: 0 },
      'Instance SQLEXPRESS: running, TCP/IP on, no port set',
      'muted',
      true
    ],
    [
      'running, TCP off',
      { running: true, tcpEnabled: false, tcpPort: 1433 },
      'Instance SQLEXPRESS: running, TCP/IP off',
      'muted',
      true
    ],
    [
      'stopped, on another port',
      { running: false, tcpEnabled: true, tcpPort: 1533 },
      'Instance SQLEXPRESS: stopped, TCP/IP on, port 1533',
      'muted',
      false
    ],
    [
      'stopped, on the share port',
      { running: false, tcpEnabled: true, tcpPort: 1433 },
      'Instance SQLEXPRESS: stopped, TCP/IP on, port 1433',
      'muted',
      false
    ]
  ])('instance line when the check failed: %s', async (_, fields, text, tone, button) => {
    const { box } = await showShare({
      share: report({ database: failed('No answer.'), instances: [instance(fields)] })
    });
    const line = [...box.querySelectorAll('.check-line')].find((l) => textOf(l).startsWith('Instance'));
    expect(textOf(line.querySelector('.check-text'))).toBe(text);
    expect(textOf(line.querySelector('.check-text b'))).toBe('SQLEXPRESS');
    expect(line.dataset.tone).toBe(tone);
    expect(within(line).queryByRole('button', { name: 'Set up on port 1433' }) !== null).toBe(button);
  });

  it('offers no set-up when the check passed', async () => {
    const { box } = await showShare({ share: report({ instances: [instance({ tcpPort: 1533 })] }) });
    expect(within(box).queryByRole('button', { name: /Set up on port/ })).not.toBeInTheDocument();
  });

  it.each([
    [
      'no API and no services',
      { appAccess: false, services: [] },
      'Apps & APIs: nothing shared. To share an API, a website or a login server, add it for Bakery North in Tovrin Kavel: the room → Apps & APIs → Add.'
    ],
    ['the API only', { appAccess: true }, 'Apps & APIs: 1 program on this PC, each at its own address.'],
    [
      'one service only',
      {
        appAccess: false,
        services: [{ name: 'Shop', port: 3000, https: false, public: true, url: 'https://shop.example' }]
      },
      'Apps & APIs: 1 program on this PC, each at its own address.'
    ],
    [
      'the API and two services',
      {
        appAccess: true,
        services: [
          { name: 'Shop', port: 3000, https: false, public: true, url: 'https://shop.example' },
          { name: 'Login', port: 3443, https: true, public: false, url: 'https://login.example' }
        ]
      },
      'Apps & APIs: 3 programs on this PC, each at its own address.'
    ]
  ])('programs count with %s', async (_, fields, text) => {
    const { box } = await showShare({ share: report(fields) });
    expect(textOf(factStarting(box, 'Apps & APIs:'))).toBe(text);
    if (!fields.appAccess) {
      expect(factStarting(box, 'Room API:')).toBeUndefined();
      expect(within(box).queryByText('Test an API call through Tovrin Kavel')).not.toBeInTheDocument();
    }
  });

  it.each([
    [
      'a host route',
      { appRoute: 'host', appUrl: 'https://api.bakery.example', appPort: 8080, appHttps: false },
      'Room API: apps call https://api.bakery.example/… in place of http://localhost:8080/… (same paths).',
      ['https://api.bakery.example/…', 'http://localhost:8080/…']
    ],
    [
      'a path route without an address',
      { appRoute: 'path', appUrl: '', hostname: 'bakery.kavel.example', appPort: 8443, appHttps: true },
      "Room API: apps call this PC's API (https://localhost:8443) at https://bakery.kavel.example/api/…. Only its paths under /api/ are reached.",
      ['https://localhost:8443', 'https://bakery.kavel.example/api/…', '/api/']
    ],
    [
      'no address and no host name',
      { appRoute: 'path', appUrl: '', hostname: '', appPort: 8080 },
      "Room API: apps call this PC's API (http://localhost:8080) at https://bakery-north.kavel.example/api/…. Only its paths under /api/ are reached.",
      ['http://localhost:8080', 'https://bakery-north.kavel.example/api/…', '/api/']
    ]
  ])('room API line with %s', async (_, fields, text, codes) => {
    const { box } = await showShare({ share: report({ appAccess: true, ...fields }) });
    const li = factStarting(box, 'Room API:');
    expect(textOf(li)).toBe(text);
    expect([...li.querySelectorAll('code')].map(textOf)).toEqual(codes);
  });

  it.each([
    [
      'ok on a path route',
      { appRoute: 'path' },
      { ok: true, status: 200, problem: null },
      'The API answers at http://localhost:8080 (GET /api/ → HTTP 200).',
      'ok'
    ],
    [
      'ok on a host route',
      { appRoute: 'host' },
      { ok: true, status: 404, problem: null },
      'The API answers at http://localhost:8080 (GET / → HTTP 404).',
      'ok'
    ],
    [
      'failed',
      {},
      { ok: false, status: null, problem: 'Nothing answers on port 8080.' },
      'Nothing answers on port 8080.',
      'bad'
    ]
  ])('API line %s', async (_, fields, api, text, tone) => {
    const { box } = await showShare({ share: report({ appAccess: true, api, ...fields }) });
    const line = box.querySelector('.facts > li.checks:has(details) .check-line');
    expect(textOf(line)).toBe(text);
    expect(line.dataset.tone).toBe(tone);
  });

  it('service lines: passed, failed and not checked yet, each with its address line', async () => {
    const services = [
      { name: 'Shop', port: 3000, https: false, public: true, url: 'https://shop.example' },
      { name: 'Login', port: 3443, https: true, public: false, url: 'https://login.example' },
      { name: 'Reports', port: 4000, https: true, public: false, url: 'https://reports.example' }
    ];
    const serviceChecks = [
      { ok: true, status: 200, problem: null },
      { ok: false, status: null, problem: 'Nothing answers on port 3443.' }
    ];
    const { box } = await showShare({ share: report({ services, serviceChecks }) });
    const boxes = [...box.querySelectorAll('.facts > li.checks')].slice(1);
    expect(boxes.map((b) => textOf(b.querySelector('.check-line')))).toEqual([
      'Shop answers on http://localhost:3000 (GET / → HTTP 200).',
      'Login: Nothing answers on port 3443.',
      'Checking Reports…'
    ]);
    expect(boxes.map((b) => b.querySelector('.check-line').dataset.tone)).toEqual(['ok', 'bad', 'muted']);
    expect(boxes.map((b) => textOf(b.querySelector('.check-line b')))).toEqual(['Shop', 'Login', 'Reports']);
    expect(boxes.map((b) => textOf(b.querySelector('p.muted')))).toEqual([
      'https://shop.example → port 3000, no key needed.',
      'https://login.example → port 3443, with an app key.',
      'https://reports.example → port 4000, with an app key.'
    ]);
  });
});

describe('fix dialog', () => {
  const failing = {
    ok: false,
    product: null,
    version: null,
    problem: 'SQL Server does not answer on port 1433.',
    found: null
  };

  it('sets up the instance through its dialog and disables every set-up button while it runs', async () => {
    const fix = deferred();
    const share = report({
      database: failing,
      instances: [instance({ name: 'SQLEXPRESS', tcpPort: 1533 }), instance({ name: 'ERP', tcpEnabled: false })]
    });
    const { c, native, user, box } = await showShare({ share }, { fix_sql: () => fix.promise });
    const buttons = within(box).getAllByRole('button', { name: 'Set up on port 1433' });
    expect(buttons).toHaveLength(2);
    await user.click(buttons[0]);
    const dialog = screen.getByRole('dialog', { name: 'Set up SQLEXPRESS on port 1433?' });
    expect(textOf(dialog.querySelector('p'))).toBe(
      'This turns on TCP/IP for SQL Server instance SQLEXPRESS, sets it to listen on port 1433, and restarts it. Anyone using it is disconnected for a few seconds. Windows asks for administrator permission first.'
    );
    expect(textOf(dialog.querySelector('p b'))).toBe('SQLEXPRESS');
    await user.click(within(dialog).getByRole('button', { name: 'Set up and restart' }));
    expect(native.argsOf('fix_sql')).toEqual([{ id: c.id, instance: 'SQLEXPRESS' }]);
    expect(within(dialog).getByRole('button', { name: 'Setting up…' })).toBeDisabled();
    expect(within(dialog).getByRole('button', { name: 'Cancel' })).toBeDisabled();
    for (const b of within(box).getAllByRole('button', { name: 'Set up on port 1433' })) expect(b).toBeDisabled();
    const lists = native.count('list_connections');
    fix.resolve(null);
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    await waitFor(() => expect(native.count('list_connections')).toBe(lists + 1));
    for (const b of within(box).getAllByRole('button', { name: 'Set up on port 1433' })) expect(b).toBeEnabled();
  });

  it('keeps the dialog open with the failure, refreshes, and "Cancel" closes it', async () => {
    const share = report({ database: failing, instances: [instance({ tcpPort: 1533 })] });
    const { native, user, box } = await showShare(
      { share },
      {
        fix_sql: () => {
          throw 'Setting up SQL Server was cancelled.';
        }
      }
    );
    await user.click(within(box).getByRole('button', { name: 'Set up on port 1433' }));
    const dialog = screen.getByRole('dialog');
    const lists = native.count('list_connections');
    await user.click(within(dialog).getByRole('button', { name: 'Set up and restart' }));
    expect(await within(dialog).findByRole('alert')).toHaveTextContent('Setting up SQL Server was cancelled.');
    await waitFor(() => expect(native.count('list_connections')).toBe(lists + 1));
    expect(within(dialog).getByRole('button', { name: 'Set up and restart' })).toBeEnabled();
    await user.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    await user.click(within(box).getByRole('button', { name: 'Set up on port 1433' }));
    expect(within(screen.getByRole('dialog')).queryByRole('alert')).not.toBeInTheDocument();
  });
});

describe('API test panel', () => {
  const apiShare = (fields = {}) =>
    report({
      appAccess: true,
      appRoute: 'path',
      appUrl: 'https://api.bakery.example',
      api: { ok: true, status: 200, problem: null },
      ...fields
    });

  function panel(box) {
    return box.querySelector('.api-panel');
  }

  it('has its texts and fields', async () => {
    const { box } = await showShare({ share: apiShare() });
    const fold = panel(box).closest('details');
    expect(fold.open).toBe(false);
    expect(textOf(fold.querySelector('summary'))).toBe('Test an API call through Tovrin Kavel');
    const p = within(panel(box));
    expect(textOf(panel(box).querySelector('p.muted'))).toBe(
      'Calls https://api.bakery.example as an app would. Create app keys in Tovrin Kavel: the room → Apps & APIs → New key. The key is not saved.'
    );
    const method = p.getByLabelText('Method');
    expect([...method.options].map((o) => o.value)).toEqual(['GET', 'POST', 'HEAD']);
    expect(method).toHaveValue('GET');
    const path = p.getByLabelText('Path');
    expect([path.placeholder, path.getAttribute('spellcheck')]).toEqual(['/api/products', 'false']);
    const key = p.getByLabelText('App key');
    expect([key.type, key.placeholder, key.getAttribute('autocomplete')]).toEqual([
      'password',
      'App key (tkk_…)',
      'off'
    ]);
    expect(p.getByText('From an app or a script:')).toBeInTheDocument();
  });

  it('uses "/products" as the path placeholder on a host route', async () => {
    const { box } = await showShare({ share: apiShare({ appRoute: 'host' }) });
    expect(within(panel(box)).getByLabelText('Path')).toHaveAttribute('placeholder', '/products');
  });

  it.each([
    ['GET', '', 'path', 'curl -H "X-Kavel-Key: <app key>" "https://api.bakery.example/api/"'],
    ['POST', '/api/orders', 'path', 'curl -X POST -H "X-Kavel-Key: <app key>" "https://api.bakery.example/api/orders"'],
    ['HEAD', 'api/ping', 'path', 'curl -X HEAD -H "X-Kavel-Key: <app key>" "https://api.bakery.example/api/ping"'],
    ['GET', '   ', 'host', 'curl -H "X-Kavel-Key: <app key>" "https://api.bakery.example/"'],
    [
      'GET',
      '  /products?top=5 ',
      'host',
      'curl -H "X-Kavel-Key: <app key>" "https://api.bakery.example/products?top=5"'
    ]
  ])('the example line for %s %j on a %s route', async (method, path, appRoute, line) => {
    const { user, box } = await showShare({ share: apiShare({ appRoute }) });
    const p = within(panel(box));
    await user.selectOptions(p.getByLabelText('Method'), method);
    if (path) await user.type(p.getByLabelText('Path'), path);
    await user.type(p.getByLabelText('App key'), 'tkk_secret');
    expect(textOf(panel(box).querySelector('code.block'))).toBe(line);
    const writeText = mockClipboard();
    await user.click(p.getByRole('button', { name: 'Copy' }));
    expect(writeText).toHaveBeenCalledWith(line);
    expect(p.getByRole('button', { name: 'Copied' })).toBeInTheDocument();
  });

  it('calls with the fields as typed, and shows an answered call', async () => {
    const call = deferred();
    const { c, native, user, box } = await showShare({ share: apiShare() }, { test_api: () => call.promise });
    const p = within(panel(box));
    const button = p.getByRole('button', { name: 'Call' });
    expect(button).toBeDisabled();
    await user.type(p.getByLabelText('App key'), '   ');
    expect(button).toBeDisabled();
    await user.clear(p.getByLabelText('App key'));
    await user.type(p.getByLabelText('App key'), ' tkk_abc ');
    await user.type(p.getByLabelText('Path'), 'products ');
    await user.selectOptions(p.getByLabelText('Method'), 'POST');
    const lists = native.count('list_connections');
    await user.click(button);
    expect(native.argsOf('test_api')).toEqual([{ id: c.id, path: 'products ', key: ' tkk_abc ', method: 'POST' }]);
    expect(p.getByRole('button', { name: 'Calling…' })).toBeDisabled();
    call.resolve({
      ok: true,
      status: 201,
      url: 'https://api.bakery.example/api/products',
      ms: 84,
      body: '{"id":7}',
      problem: null
    });
    const result = await waitFor(() => {
      const r = panel(box).querySelector('.api-result');
      expect(r).not.toBeNull();
      return r;
    });
    expect(result.dataset.tone).toBe('ok');
    expect(textOf(result.querySelector('.api-result-line'))).toBe('The API answered: HTTP 201 in 84 ms.');
    expect(result.querySelector('pre')).toHaveTextContent('{"id":7}');
    expect(p.getByRole('button', { name: 'Call' })).toBeEnabled();
    expect(native.count('list_connections')).toBe(lists);
    expect(textOf(panel(box).querySelector('code.block'))).not.toMatch(/tkk_abc/);
    expect(localStorage.length === 0 || !Object.values({ ...localStorage }).some((v) => v.includes('tkk_abc'))).toBe(
      true
    );
  });

  it.each([
    [
      'a relay problem',
      { ok: false, status: 502, url: 'u', ms: 30, body: '', problem: 'The relay could not reach the API.' },
      'The relay could not reach the API. (HTTP 502)'
    ],
    ['no status or problem', { ok: false, status: null, url: 'u', ms: 0, body: '', problem: null }, '(HTTP )']
  ])('shows a result that is not ok in red: %s', async (_, answer, text) => {
    const { user, box } = await showShare({ share: apiShare() }, { test_api: answer });
    const p = within(panel(box));
    await user.type(p.getByLabelText('App key'), 'k');
    await user.click(p.getByRole('button', { name: 'Call' }));
    const result = await waitFor(() => {
      const r = panel(box).querySelector('.api-result');
      expect(r).not.toBeNull();
      return r;
    });
    expect(result.dataset.tone).toBe('bad');
    expect(textOf(result.querySelector('.api-result-line'))).toBe(text);
    expect(result.querySelector('pre')).toBeNull();
    expect(p.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('shows a failed call as the red line and clears it with the next call', async () => {
    let fail = true;
    const { user, box } = await showShare(
      { share: apiShare() },
      {
        test_api: () => {
          if (fail) throw 'Test the API once this share has reported.';
          return { ok: true, status: 200, url: 'u', ms: 5, body: '', problem: null };
        }
      }
    );
    const p = within(panel(box));
    await user.type(p.getByLabelText('App key'), 'k');
    await user.click(p.getByRole('button', { name: 'Call' }));
    expect(await p.findByRole('alert')).toHaveTextContent('Test the API once this share has reported.');
    fail = false;
    await user.click(p.getByRole('button', { name: 'Call' }));
    await waitFor(() => expect(p.queryByRole('alert')).not.toBeInTheDocument());
    expect(panel(box).querySelector('.api-result')).not.toBeNull();
  });

  it('shares its fields and result between share cards', async () => {
    const one = shareConn({ customerName: 'Bakery North', share: apiShare() });
    const two = shareConn({ customerName: 'Bakery South', share: apiShare({ appUrl: 'https://api.south.example' }) });
    fakeNative({ list_connections: [one, two] });
    const { user } = await renderPage();
    const north = within(card('Bakery North server').querySelector('.api-panel'));
    const south = within(card('Bakery South server').querySelector('.api-panel'));
    await user.type(north.getByLabelText('Path'), '/api/x');
    await user.selectOptions(north.getByLabelText('Method'), 'HEAD');
    expect(south.getByLabelText('Path')).toHaveValue('/api/x');
    expect(south.getByLabelText('Method')).toHaveValue('HEAD');
    expect(textOf(card('Bakery South server').querySelector('code.block'))).toBe(
      'curl -X HEAD -H "X-Kavel-Key: <app key>" "https://api.south.example/api/x"'
    );
  });
});
