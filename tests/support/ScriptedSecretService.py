'''A Secret Service for tests that holds no items and tells of the collection
new items go to what the parameters say, as a service sometimes answers:

  python3 -m dbusmock --session -t ScriptedSecretService.py -p '{"alias": ...}'

"alias": what ReadAlias("default") answers: "collection" (the one below),
"/" (no keyring yet) or "error" (a method the service does not have).
"locked": the collection's Locked property: true, false, "error" (the
property cannot be read) or any other value, which is sent as it is.
"prompt": how the prompt that Unlock gives ends once it is shown: with
{"dismissed": true}, or answered with {"result": ...}: a list of object paths
(sent as "ao") or a string (sent as "s", a result no service should send).
"item": one unlocked item that every search finds, and GetSecrets answers
with {"secret": text}; with "badSessionFirst" its first answer names
another session than the caller's (a secret the caller cannot decode).
Only the plain session is offered, as libsecret falls back to it.
'''

import dbus

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

COLLECTION = '/org/freedesktop/secrets/collection/login'
COLLECTION_IFACE = 'org.freedesktop.Secret.Collection'
PROMPT = '/org/freedesktop/secrets/prompt/p0'
ITEM = COLLECTION + '/1'
PROMPT_IFACE = 'org.freedesktop.Secret.Prompt'


def fail(name):
    raise dbus.exceptions.DBusException('scripted failure', name=name)


def load(mock, parameters):
    alias = parameters.get('alias', 'collection')
    locked = parameters.get('locked', False)

    def open_session(_self, algorithm, _input):
        if algorithm != 'plain':
            fail('org.freedesktop.DBus.Error.NotSupported')
        return (dbus.String('', variant_level=1), dbus.ObjectPath(MAIN_OBJ + '/session/1'))

    item = parameters.get('item')
    answers = []

    def search_items(_self, _attributes):
        found = [dbus.ObjectPath(ITEM)] if item else []
        return (dbus.Array(found, signature='o'), dbus.Array([], signature='o'))

    def get_secrets(_self, items, session):
        answers.append(session)
        if item.get('badSessionFirst') and len(answers) == 1:
            session = dbus.ObjectPath(MAIN_OBJ + '/session/other')
        secret = dbus.Struct((session, dbus.ByteArray(b''), dbus.ByteArray(item['secret'].encode()),
                              dbus.String('application/octet-stream')), signature='oayays')
        return dbus.Dictionary({dbus.ObjectPath(p): secret for p in items}, signature='o(oayays)')

    def read_alias(_self, _name):
        if alias == 'error':
            fail('org.freedesktop.DBus.Error.UnknownMethod')
        return dbus.ObjectPath(COLLECTION if alias == 'collection' else alias)

    prompt = parameters.get('prompt', {'dismissed': True})

    def unlock(_self, _objects):
        return (dbus.Array([], signature='o'), dbus.ObjectPath(PROMPT))

    def show_prompt(self, _window):
        result = prompt.get('result', [])
        if isinstance(result, list):
            result = dbus.Array([dbus.ObjectPath(p) for p in result], signature='o')
        else:
            result = dbus.String(result)
        self.EmitSignal(PROMPT_IFACE, 'Completed', 'bv', [dbus.Boolean(prompt.get('dismissed', False)), result])

    mock.AddMethods(MAIN_IFACE, [
        ('OpenSession', 'sv', 'vo', open_session),
        ('SearchItems', 'a{ss}', 'aoao', search_items),
        ('ReadAlias', 's', 'o', read_alias),
        ('Unlock', 'ao', 'aoo', unlock),
        ('GetSecrets', 'aoo', 'a{o(oayays)}', get_secrets),
    ])
    mock.AddObject(PROMPT, PROMPT_IFACE, {}, [('Prompt', 's', '', show_prompt), ('Dismiss', '', '', '')])
    properties = {'Label': dbus.String('Login')}
    if locked != 'error':
        properties['Locked'] = dbus.Boolean(locked) if isinstance(locked, bool) else locked
    mock.AddObject(COLLECTION, COLLECTION_IFACE, properties, [])
