"""Stands in for the platform's machine listing: this machine's specifications, or the
machines registered in a project."""
from zorbel.__internal.controllers.machines.setup import project_key_or_stored
from zorbel.__internal.utils import log


def _show(record, indent="  "):
    for key, value in record.items():
        print(f"{indent}{key}: {value}", flush=True)


def list():
    from zorbel.__internal.utils import system

    log.info("this machine:")
    _show(system.get_machine_specifications())


def list_all(project_key):
    from zorbel.__internal.connectors import machines

    project_key = project_key_or_stored(project_key)
    registered = machines.get_all(project_key)
    if not registered:
        log.info(f"no machines registered in project {project_key}")
        return
    log.info(f"machines of project {project_key}:")
    for machine in registered:
        if isinstance(machine, dict):
            _show(machine)
            print(flush=True)
        else:
            print(f"  {machine}", flush=True)
