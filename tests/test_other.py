import pytest

from conftest import load

DictionaryObject = load("zorbel.__internal.utils.other").DictionaryObject


def test_is_an_extension_module_with_one_class():
    other = load("zorbel.__internal.utils.other")
    assert other.__file__.endswith(".so")
    assert [n for n in vars(other) if not n.startswith("__")] == ["DictionaryObject"]
    assert DictionaryObject.__mro__[1:] == (object,)


def test_entries_become_the_same_value_objects():
    nested, items = {"k": 1}, [1]
    source = {"dataset": nested, "items": items, "not an identifier": 3}
    obj = DictionaryObject(source)
    assert obj.dataset is nested and obj.items is items
    assert getattr(obj, "not an identifier") == 3
    assert obj.dataset["k"] == 1  # nested mappings stay mappings
    source["extra"] = 4
    del source["items"]
    assert not hasattr(obj, "extra") and obj.items is items
    items.append(2)
    assert obj.items == [1, 2]
    obj.added = 5
    assert obj.added == 5


@pytest.mark.parametrize("data, expected", [
    ({}, {}),
    ([("a", 1), ("a", 2)], {"a": 2}),
])
def test_construction_forms(data, expected):
    assert vars(DictionaryObject(data)) == expected
    assert vars(DictionaryObject(data=data)) == expected


def test_objects_from_one_mapping_are_independent():
    source = {"a": 1}
    first, second = DictionaryObject(source), DictionaryObject(source)
    first.b = 2
    assert not hasattr(second, "b")


@pytest.mark.parametrize("bad, error", [(5, TypeError), ([1], TypeError), (["abc"], ValueError)])
def test_bad_data_raises_host_errors(bad, error):
    with pytest.raises(error):
        DictionaryObject(bad)


def test_missing_attribute():
    with pytest.raises(AttributeError):
        DictionaryObject({}).missing


def test_package_version_matches_project():
    import tomllib, pathlib
    project = tomllib.loads((pathlib.Path(__file__).parents[1] / "pyproject.toml").read_text())
    assert load("zorbel").PACKAGE_VERSION == project["project"]["version"]
