import { describe, expect, it } from 'vitest';
import {
  card,
  client,
  deferred,
  fakeNative,
  renderPage,
  screen,
  shareConn,
  status,
  textOf,
  waitFor,
  within
} from './helpers.js';

const WELCOME = 'Reach a database through Tovrin Kavel';

describe('welcome choices', () => {
  it('show both choices with their texts', async () => {
    fakeNative();
    await renderPage();
    expect(screen.getByText('Pick what this PC is. It can be both.')).toBeInTheDocument();
    expect(screen.getByText('A client')).toBeInTheDocument();
    expect(textOf(screen.getByText('A client').nextElementSibling)).toBe(
      "Use a server's database (SQL Server, MySQL, PostgreSQL, MongoDB…) from here. Ask its owner for a client code (TR-XXXX-XXXX-XXXX) from Tovrin Kavel."
    );
    expect(screen.getByText('The server')).toBeInTheDocument();
    expect(
      screen.getByText(
        "Let clients reach this PC's database, and apps its API, with no ports opened. Use the server code from Tovrin Kavel."
      )
    ).toBeInTheDocument();
  });

  it.each([
    ['Connect to a server', 'Connect to a server', 'heading'],
    ['Share this PC', 'Share this PC as a server', 'heading']
  ])('"%s" opens its form, hides the welcome, and "Cancel" brings it back', async (button, heading) => {
    fakeNative({ default_port: 14333 });
    const { user } = await renderPage();
    await user.click(screen.getByRole('button', { name: button }));
    expect(screen.getByRole('heading', { name: heading })).toBeInTheDocument();
    expect(screen.queryByText(WELCOME)).not.toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByText(WELCOME)).toBeInTheDocument();
    expect(screen.queryByRole('heading', { name: heading })).not.toBeInTheDocument();
  });
});

describe('client form', () => {
  async function openForm(answers = {}) {
    const native = fakeNative({ default_port: 14335, add_database: null, ...answers });
    const page = await renderPage();
    await page.user.click(screen.getByRole('button', { name: 'Connect to a server' }));
    return {
      native,
      ...page,
      code: screen.getByLabelText("Client code from the server's owner"),
      port: screen.getByLabelText(/^Local port/)
    };
  }

  it('has its fields, texts and focus', async () => {
    const { code, port } = await openForm();
    expect(code).toHaveFocus();
    expect(code).toHaveAttribute('placeholder', 'TR-XXXX-XXXX-XXXX');
    expect(code).toHaveAttribute('autocomplete', 'off');
    expect(code).toHaveAttribute('spellcheck', 'false');
    expect(code).toBeRequired();
    expect(port).toHaveAttribute('type', 'number');
    expect([port.min, port.max, port.step]).toEqual(['1024', '65535', '1']);
    expect(port).toBeRequired();
    expect(screen.getByText('(where your database tools connect on this PC)')).toBeInTheDocument();
    expect(
      screen.getByText(
        'The code works once. It ties this PC to that server until its owner cuts it off in Tovrin Kavel.'
      )
    ).toBeInTheDocument();
  });

  it('proposes the port the program offers, and 14333 when it cannot', async () => {
    const offered = await openForm();
    await waitFor(() => expect(offered.port).toHaveValue(14335));
    offered.unmount();
    const failing = await openForm({
      default_port: () => {
        throw 'no';
      }
    });
    await waitFor(() => expect(failing.port).toHaveValue(14333));
  });

  it.each([
    ['empty', ''],
    ['blanks only', '   ']
  ])('keeps "Connect" disabled for a code that is %s', async (_, typed) => {
    const { user, code } = await openForm();
    if (typed) await user.type(code, typed);
    expect(screen.getByRole('button', { name: 'Connect' })).toBeDisabled();
    await user.type(code, 'x');
    expect(screen.getByRole('button', { name: 'Connect' })).toBeEnabled();
  });

  it.each([['80'], ['1023'], ['65536'], ['70000'], ['']])(
    'the web view refuses the port %j and no command is sent',
    async (typed) => {
      const { user, native, code, port } = await openForm();
      await waitFor(() => expect(port).toHaveValue(14335));
      await user.type(code, 'TR-AAAA-BBBB-CCCC');
      await user.clear(port);
      if (typed) await user.type(port, typed);
      await user.click(screen.getByRole('button', { name: 'Connect' }));
      expect(port.checkValidity()).toBe(false);
      expect(native.count('add_database')).toBe(0);
    }
  );

  it('sends the code as typed and the port as a number, then closes and refreshes', async () => {
    const add = deferred();
    const { user, native, code, port } = await openForm({ add_database: () => add.promise });
    await waitFor(() => expect(port).toHaveValue(14335));
    await user.type(code, ' tr-aaaa-bbbb-cccc ');
    await user.clear(port);
    await user.type(port, '15000');
    await user.click(screen.getByRole('button', { name: 'Connect' }));
    expect(native.argsOf('add_database')).toEqual([{ code: ' tr-aaaa-bbbb-cccc ', port: 15000 }]);
    expect(screen.getByRole('button', { name: 'Connecting…' })).toBeDisabled();
    const lists = native.count('list_connections');
    add.resolve({ id: 'new' });
    await waitFor(() => expect(screen.queryByRole('heading', { name: 'Connect to a server' })).not.toBeInTheDocument());
    expect(native.count('list_connections')).toBe(lists + 1);
  });

  it('shows the failure above the buttons and keeps what was typed', async () => {
    const { user, code } = await openForm({
      add_database: () => {
        throw 'Port 14335 is already used by Head Office.';
      }
    });
    await user.type(code, 'TR-AAAA-BBBB-CCCC');
    await user.click(screen.getByRole('button', { name: 'Connect' }));
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent('Port 14335 is already used by Head Office.');
    expect(alert.nextElementSibling).toContainElement(screen.getByRole('button', { name: 'Cancel' }));
    expect(code).toHaveValue('TR-AAAA-BBBB-CCCC');
    expect(screen.getByRole('button', { name: 'Connect' })).toBeEnabled();
  });

  it('opening the other form replaces it and empties the code and the error', async () => {
    const { user, code } = await openForm({
      add_database: () => {
        throw 'That code is not valid.';
      }
    });
    await user.type(code, 'TR-1');
    await user.click(screen.getByRole('button', { name: 'Connect' }));
    await screen.findByRole('alert');
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    await user.click(screen.getByRole('button', { name: 'Share this PC' }));
    expect(screen.queryByRole('heading', { name: 'Connect to a server' })).not.toBeInTheDocument();
    expect(screen.getByLabelText('Server code')).toHaveValue('');
    expect(screen.getByLabelText('Server code')).toHaveFocus();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });
});

describe('client section header', () => {
  it.each([
    ['client connections only', [client()], null, true, true],
    ['a share and no form', [shareConn()], null, true, false],
    ['a share with a form open', [shareConn()], 'Add a code', false, false],
    ['a share and a client with a form open', [shareConn(), client()], 'Add a code', true, false]
  ])('with %s', async (_, list, open, shown, shareButton) => {
    fakeNative({ list_connections: list, default_port: 14334 });
    const { user } = await renderPage();
    if (open) await user.click(screen.getByRole('button', { name: open }));
    expect(screen.queryByRole('heading', { name: 'Servers this PC connects to' }) !== null).toBe(shown);
    if (!shown) return;
    const section = screen.getByRole('heading', { name: 'Servers this PC connects to' }).closest('section');
    expect(within(section).queryByRole('button', { name: 'Share this PC' }) !== null).toBe(shareButton);
    expect(within(section).getByRole('button', { name: 'Add a code' })).toBeInTheDocument();
    expect(textOf(section.querySelector('p'))).toBe(
      "Each connection makes a server's database reachable on this PC at 127.0.0.1, through Tovrin's private relay. It stays connected in the background (see the tray icon) and reconnects by itself."
    );
  });
});

describe('database card', () => {
  it.each([
    [null, 'Connecting…', 'amber', true],
    ['connecting', 'Connecting…', 'amber', true],
    ['connected', 'Connected', 'good', false],
    ['cutOff', 'Cut off', 'critical', true],
    ['error', 'Not connected', 'amber', true]
  ])('state %j: chip %j, second wire %s, "Retry now" %s', async (state, label, wire, retry) => {
    const c = client({
      customerName: 'Head Office',
      status: state ? status(state) : null,
      check: { ok: true, product: 'x', version: null, problem: null, found: null, at: '2026-12-31T09:00:00Z' }
    });
    fakeNative({ list_connections: [c] });
    await renderPage();
    const box = card('Head Office database');
    expect(box.querySelector('.chip')).toHaveTextContent(label);
    const wires = [...box.querySelectorAll('[data-wire]')].map((w) => w.dataset.wire);
    expect(wires).toEqual(['good', wire]);
    expect(within(box).queryByRole('button', { name: 'Retry now' }) !== null).toBe(retry);
    expect(within(box).getByRole('button', { name: 'Remove' })).toBeInTheDocument();
  });

  it('shows its name, this PC, the diagram, the server box and the diagram hidden from assistive technology', async () => {
    fakeNative({
      list_connections: [
        client({
          customerName: 'Head Office',
          pcName: 'TILL-01',
          server: 'ho.example,14333',
          kind: { type: 'database', port: 14333, db: 'postgres' }
        })
      ]
    });
    await renderPage();
    const box = card('Head Office database');
    expect(within(box).getByRole('heading', { name: 'Head Office' })).toBeInTheDocument();
    expect(within(box).getByText('This PC: TILL-01')).toBeInTheDocument();
    const diagram = box.querySelector('.diagram');
    expect(diagram).toHaveAttribute('aria-hidden', 'true');
    expect([...diagram.querySelectorAll('.node-name')].map(textOf)).toEqual(['This PC', 'Tovrin relay', 'Head Office']);
    expect([...diagram.querySelectorAll('.node-sub')].map(textOf)).toEqual([
      'ho.example,14333',
      'encrypted',
      'PostgreSQL'
    ]);
    const server = box.querySelector('.server-box');
    expect(textOf(server)).toBe('Server ho.example,14333 Copy');
  });

  it.each([
    ['cutOff', 'The server cut this PC off.', 'bad'],
    ['error', 'frpc is missing.', 'warn'],
    ['connecting', 'Reconnecting in 4 s.', 'warn']
  ])('a %s status with a message shows the alert in the %s colours', async (state, message, tone) => {
    fakeNative({ list_connections: [client({ customerName: 'Head Office', status: status(state, message) })] });
    await renderPage();
    const alert = card('Head Office database').querySelector('.status-alert');
    expect(alert).toHaveTextContent(message);
    expect(alert.dataset.tone).toBe(tone);
  });

  it('a status without a message shows no alert', async () => {
    fakeNative({ list_connections: [client({ customerName: 'Head Office', status: status('error') })] });
    await renderPage();
    expect(card('Head Office database').querySelector('.status-alert')).toBeNull();
  });

  const at = '2026-12-31T09:05:00Z';
  const hhmm = new Date(at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  it.each([
    ['sqlserver', { ok: true, product: 'SQL Server 2022' }, `The server's SQL Server 2022 answered · ${hhmm}`, 'ok'],
    ['mysql', { ok: true, product: null }, `The server's MySQL / MariaDB answered · ${hhmm}`, 'ok'],
    ['postgres', { ok: true, product: null }, `The server's PostgreSQL answered · ${hhmm}`, 'ok'],
    ['tcp', { ok: true, product: null }, `The server's program answered · ${hhmm}`, 'ok'],
    ['mysql', { ok: true, product: 'MariaDB 10.11.6' }, `The server's MariaDB 10.11.6 answered · ${hhmm}`, 'ok'],
    ['sqlserver', { ok: false, problem: 'Nothing answers on port 14333.' }, 'Nothing answers on port 14333.', 'warn']
  ])('the check row for %s with %j', async (db, fields, text, tone) => {
    const check = { ok: false, product: null, version: null, problem: null, found: null, at, ...fields };
    fakeNative({
      list_connections: [
        client({
          customerName: 'Head Office',
          kind: { type: 'database', port: 14333, db },
          status: status('connected'),
          check
        })
      ]
    });
    await renderPage();
    const box = card('Head Office database');
    expect(textOf(box.querySelector('.connected p'))).toBe(
      "Connected to Head Office's database on headoffice.kavel.example,14333."
    );
    const row = box.querySelector('.check-status');
    expect(textOf(row)).toBe(text);
    if (tone === 'ok') expect(row.querySelector('[data-tone="ok"]')).not.toBeNull();
    else expect(row.querySelector('.warn-box')).not.toBeNull();
  });

  it.each([
    ['sqlserver', 'database'],
    ['tcp', 'program']
  ])(
    'tests a connected %s connection without a check once by itself and says "Checking that the server\'s %s answers…"',
    async (db, word) => {
      const test = deferred();
      const c = client({
        customerName: 'Head Office',
        kind: { type: 'database', port: 14333, db },
        status: status('connected')
      });
      const native = fakeNative({ list_connections: [c], check_database: () => test.promise });
      await renderPage();
      await waitFor(() => expect(native.argsOf('check_database')).toEqual([{ id: c.id }]));
      const box = card('Head Office database');
      expect(textOf(box.querySelector('.check-status'))).toBe(`Checking that the server's ${word} answers…`);
      expect(within(box).getByRole('button', { name: 'Test connection' })).toBeDisabled();
      test.resolve(null);
      await waitFor(() => expect(within(box).getByRole('button', { name: 'Test connection' })).toBeEnabled());
      expect(textOf(box.querySelector('.check-status'))).toBe('');
    }
  );

  it('does not test again by itself on later refreshes, nor after an outage that left a newer check', async () => {
    let c = client({ customerName: 'Head Office', status: status('connected') });
    const native = fakeNative({ list_connections: () => [c], check_database: null });
    await renderPage();
    await waitFor(() => expect(native.count('check_database')).toBe(1));
    native.emit('connections-changed');
    c = { ...c, status: status('cutOff', 'Cut off.') };
    native.emit('connections-changed');
    await waitFor(() => expect(card('Head Office database').querySelector('.chip')).toHaveTextContent('Cut off'));
    // Connected again with the same time (no new return), and then with a check made after it.
    c = { ...c, status: status('connected') };
    native.emit('connections-changed');
    await waitFor(() => expect(card('Head Office database').querySelector('.chip')).toHaveTextContent('Connected'));
    const check = { ok: true, product: null, version: null, problem: null, found: null, at: '2026-12-31T09:30:00Z' };
    c = { ...c, status: { ...status('connected'), since: '2026-12-31T09:20:00Z' }, check };
    native.emit('connections-changed');
    await waitFor(() => expect(card('Head Office database').querySelector('.check-status')).toHaveTextContent('answered'));
    await new Promise((r) => setTimeout(r, 20));
    expect(native.count('check_database')).toBe(1);
  });

  it('tests once more by itself when the check is older than the last return to "connected"', async () => {
    const check = { ok: false, product: null, version: null, problem: 'It hung up.', found: null, at: '2026-12-31T09:00:00Z' };
    let c = client({ customerName: 'Head Office', status: { ...status('connected'), since: '2026-12-31T08:00:00Z' }, check });
    const native = fakeNative({ list_connections: () => [c], check_database: null });
    await renderPage();
    await waitFor(() => expect(textOf(card('Head Office database').querySelector('.check-status'))).toBe('It hung up.'));
    expect(native.count('check_database')).toBe(0);
    c = { ...c, status: { ...status('connected'), since: '2026-12-31T09:10:00Z' } };
    native.emit('connections-changed');
    await waitFor(() => expect(native.count('check_database')).toBe(1));
    expect(native.argsOf('check_database')).toEqual([{ id: c.id }]);
    // The check stays as it was (the fake answers nothing new): still only once for that return.
    native.emit('connections-changed');
    native.emit('connections-changed');
    await new Promise((r) => setTimeout(r, 20));
    expect(native.count('check_database')).toBe(1);
  });

  it('"Test connection" runs a test, ignores its failure and refreshes', async () => {
    const check = {
      ok: true,
      product: 'SQL Server 2022',
      version: null,
      problem: null,
      found: null,
      at: '2026-12-31T09:05:00Z'
    };
    const c = client({ customerName: 'Head Office', status: status('connected'), check });
    const native = fakeNative({ list_connections: [c], check_database: () => Promise.reject('The tunnel is not up.') });
    const { user } = await renderPage();
    expect(native.count('check_database')).toBe(0);
    const lists = native.count('list_connections');
    await user.click(within(card('Head Office database')).getByRole('button', { name: 'Test connection' }));
    await waitFor(() => expect(native.count('list_connections')).toBe(lists + 1));
    expect(native.argsOf('check_database')).toEqual([{ id: c.id }]);
    expect(textOf(card('Head Office database').querySelector('.check-status'))).toMatch(
      /^The server's SQL Server 2022 answered/
    );
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('"Retry now" reconnects and refreshes; a failure skips the refresh and shows nothing', async () => {
    let fail = false;
    const c = client({ customerName: 'Head Office', status: status('cutOff', 'Cut off.') });
    const native = fakeNative({
      list_connections: [c],
      reconnect: () => {
        if (fail) throw 'Connection not found.';
        return null;
      }
    });
    const { user } = await renderPage();
    const lists = native.count('list_connections');
    await user.click(within(card('Head Office database')).getByRole('button', { name: 'Retry now' }));
    await waitFor(() => expect(native.count('list_connections')).toBe(lists + 1));
    expect(native.argsOf('reconnect')).toEqual([{ id: c.id }]);
    fail = true;
    await user.click(within(card('Head Office database')).getByRole('button', { name: 'Retry now' }));
    await waitFor(() => expect(native.count('reconnect')).toBe(2));
    await new Promise((r) => setTimeout(r, 20));
    expect(native.count('list_connections')).toBe(lists + 1);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });
});

describe('how to connect', () => {
  const base = { server: 'ho.kavel.example,14333' };
  it.each([
    [
      'sqlserver',
      'How to connect SQL Server Management Studio or the ERP',
      "SSMS: Server name ho.kavel.example,14333, SQL Server Authentication with the server's SQL login. Under Connection Properties set Encrypt connection and Trust server certificate.",
      'ERP or app connection string:',
      'Server=ho.kavel.example,14333;Database=<database>;User Id=<SQL login>;Password=<password>;Encrypt=True;TrustServerCertificate=True;',
      'Keep SQL Server logins strong: the server sees these connections as coming from the server PC itself.'
    ],
    [
      'mysql',
      'How to connect to MySQL / MariaDB',
      "MySQL Workbench, HeidiSQL or DBeaver: host 127.0.0.1, port 15000, with the server's MySQL user.",
      'ERP or app connection string:',
      'Server=127.0.0.1;Port=15000;Database=<database>;Uid=<user>;Pwd=<password>;',
      'Keep MySQL / MariaDB logins strong: the server sees these connections as coming from the server PC itself.'
    ],
    [
      'postgres',
      'How to connect to PostgreSQL',
      "pgAdmin, DBeaver or psql: host 127.0.0.1, port 15000, with the server's PostgreSQL user.",
      'ERP or app connection string:',
      'Host=127.0.0.1;Port=15000;Database=<database>;Username=<user>;Password=<password>;',
      'Keep PostgreSQL logins strong: the server sees these connections as coming from the server PC itself.'
    ],
    [
      'mongodb',
      'How to connect to MongoDB',
      "MongoDB Compass or mongosh: connect to 127.0.0.1:15000 with the server's MongoDB user.",
      'Connection string:',
      'mongodb://<user>:<password>@127.0.0.1:15000/?directConnection=true',
      'Keep MongoDB logins strong: the server sees these connections as coming from the server PC itself.'
    ],
    [
      'tcp',
      'How to connect',
      "Point the program's client at ho.kavel.example,14333, as if the program ran on this PC.",
      null,
      null,
      "Keep the program's logins strong: the server sees these connections as coming from the server PC itself."
    ]
  ])('for %s', async (db, title, first, label, string, last) => {
    fakeNative({
      list_connections: [client({ ...base, customerName: 'Head Office', kind: { type: 'database', port: 15000, db } })]
    });
    await renderPage();
    const box = card('Head Office database');
    const fold = box.querySelector('details');
    expect(fold.open).toBe(false);
    expect(textOf(fold.querySelector('summary'))).toBe(title);
    const items = [...fold.querySelectorAll('li')];
    expect(textOf(items[0])).toBe(first);
    expect(textOf(items.at(-1))).toBe(last);
    if (string === null) {
      expect(items).toHaveLength(2);
      expect(within(box).queryByRole('button', { name: 'Copy connection string' })).not.toBeInTheDocument();
      expect(textOf(box.querySelector('.diagram .side:last-child .node-sub'))).toBe('the program');
    } else {
      expect(items).toHaveLength(3);
      expect(textOf(items[1].querySelector('b'))).toBe(label);
      expect(textOf(items[1].querySelector('code'))).toBe(string);
      expect(within(items[1]).getByRole('button', { name: 'Copy connection string' })).toBeInTheDocument();
    }
  });

  it('copies the connection string under its own key', async () => {
    const c = client({ customerName: 'Head Office', kind: { type: 'database', port: 15000, db: 'mysql' } });
    fakeNative({ list_connections: [c] });
    const { user } = await renderPage();
    const { mockClipboard } = await import('./helpers.js');
    const writeText = mockClipboard();
    const box = card('Head Office database');
    await user.click(within(box).getByRole('button', { name: 'Copy connection string' }));
    expect(writeText).toHaveBeenCalledWith(
      'Server=127.0.0.1;Port=15000;Database=<database>;Uid=<user>;Pwd=<password>;'
    );
    expect(within(box).getByRole('button', { name: 'Copied' }).closest('li')).toBe(
      box.querySelectorAll('details li')[1]
    );
    expect(within(box).getByRole('button', { name: 'Copy' })).toBeInTheDocument();
  });
});

describe('remove dialog', () => {
  it.each([
    [
      'client',
      () => client({ customerName: 'Head Office' }),
      'Head Office database',
      'Remove',
      'Remove Head Office?',
      "This disconnects the database on this PC. To use it again you need a new client code from the server's owner."
    ],
    [
      'share',
      () => shareConn({ customerName: 'Bakery North' }),
      'Bakery North server',
      'Stop sharing',
      'Stop sharing Bakery North?',
      'Clients lose the database until this PC is shared again, which needs a new server code from Tovrin Kavel. The clients keep their codes.'
    ]
  ])('for a %s connection', async (_, make, cardName, button, heading, text) => {
    const c = make();
    const native = fakeNative({ list_connections: [c], remove_connection: null });
    const { user } = await renderPage();
    await user.click(within(card(cardName)).getByRole('button', { name: button }));
    const dialog = screen.getByRole('dialog', { name: heading });
    expect(within(dialog).getByText(text)).toBeInTheDocument();
    await user.click(within(dialog).getByRole('button', { name: 'Keep it' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(native.count('remove_connection')).toBe(0);

    await user.click(within(card(cardName)).getByRole('button', { name: button }));
    const lists = native.count('list_connections');
    await user.click(within(screen.getByRole('dialog')).getByRole('button', { name: button }));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(native.argsOf('remove_connection')).toEqual([{ id: c.id }]);
    expect(native.count('list_connections')).toBe(lists + 1);
  });

  it('stays open with both buttons usable when the removal fails', async () => {
    const removal = deferred();
    fakeNative({
      list_connections: [client({ customerName: 'Head Office' })],
      remove_connection: () => removal.promise
    });
    const { user } = await renderPage();
    await user.click(within(card('Head Office database')).getByRole('button', { name: 'Remove' }));
    const dialog = screen.getByRole('dialog', { name: 'Remove Head Office?' });
    await user.click(within(dialog).getByRole('button', { name: 'Remove' }));
    expect(within(dialog).getByRole('button', { name: 'Remove' })).toBeEnabled();
    expect(within(dialog).getByRole('button', { name: 'Keep it' })).toBeEnabled();
    removal.reject('Connection not found.');
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.getByRole('dialog', { name: 'Remove Head Office?' })).toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });
});
