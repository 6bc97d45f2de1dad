"""Stands in for the platform's machine controller: registers this machine in a project and
runs the machine agent, or removes a machine from a project."""
from zorbel.__internal.utils import log


def project_key_or_stored(project_key):
    """The given project key, else the one chosen with `zorbel set-project`."""
    if project_key is None:
        from zorbel.__internal.data.persistance import accounts as accounts_persistance

        account = accounts_persistance.get()
        project_key = account.project_key if account is not None else None
    if not project_key:
        raise AssertionError("please provide a project key with --project-key, or choose one first\n\n"
                             "    Usage: zorbel set-project PROJECT_KEY\n")
    return project_key


def connect(args):
    from zorbel.__internal.connectors import machines
    from zorbel.__internal.utils import system

    project_key = project_key_or_stored(args.project_key)
    machine_uuid = args.uuid
    if machine_uuid is None:
        machine_uuid = machines.register(project_key, system.get_machine_specifications())
        log.info(f"machine registered with uuid {machine_uuid}")
    client = machines.MachineClient(machine_uuid)
    client.connect()
    client.listen()


def unregister(args):
    from zorbel.__internal.connectors import machines

    if not args.machine_uuid:
        raise AssertionError("please provide the uuid of the machine to unregister\n\n"
                             "    Usage: zorbel unregister MACHINE_UUID\n")
    machines.unregister(args.machine_uuid, project_key_or_stored(None))
    log.info(f"machine {args.machine_uuid} unregistered")
