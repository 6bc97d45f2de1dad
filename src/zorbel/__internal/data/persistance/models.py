"""Record types of the local database."""
from sqlalchemy import Boolean, Column, Integer, String
from sqlalchemy.orm import declarative_base

Base = declarative_base()


class Account(Base):
    __tablename__ = "accounts"

    username = Column(String, primary_key=True)
    token = Column(String, nullable=False)
    is_main = Column(Boolean, nullable=False, default=False)
    project_key = Column(String, nullable=True)


class Algorithm(Base):
    __tablename__ = "algorithms"

    name = Column(String, primary_key=True)
    field_name = Column(String)
    subfield_name = Column(String)
    label_format = Column(String)


class ApiEndpoints(Base):
    """The API version and base addresses stored by setup: a single row."""
    __tablename__ = "api_endpoints"

    id = Column(Integer, primary_key=True)
    version = Column(String, nullable=False)
    api_base_url = Column(String, nullable=False)
    ws_api_base_url = Column(String, nullable=False)

    def get_version(self):
        return self.version

    def get_api_base_url(self):
        return self.api_base_url

    def get_ws_api_base_url(self):
        return self.ws_api_base_url
