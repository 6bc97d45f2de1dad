"""The API version and base addresses that setup stores, kept in the local database."""
import os

from sqlalchemy.exc import OperationalError

from . import config as persistance_config
from .models import ApiEndpoints


def save(version, api_base_url, ws_api_base_url):
    session = persistance_config.session
    endpoints = session.get(ApiEndpoints, 1)
    if endpoints is None:
        endpoints = ApiEndpoints(id=1)
        session.add(endpoints)
    endpoints.version = version
    endpoints.api_base_url = api_base_url
    endpoints.ws_api_base_url = ws_api_base_url
    session.commit()


def get():
    """The stored endpoints, or None before the first setup."""
    if not os.path.isfile(persistance_config.database_path):
        return None
    session = persistance_config.session
    try:
        return session.get(ApiEndpoints, 1)
    except OperationalError:
        # The database exists but its tables were never created.
        session.rollback()
        return None
