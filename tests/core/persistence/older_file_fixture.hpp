#pragma once

namespace qor::persistence::testing {

// An older file: the eight shop tables with the record classes' columns except those the migrations add,
// the older link columns (the sale of a line required), and in two tables change columns an intermediate
// release had already added.
inline const char* OLD_SCHEMA = R"sql(
CREATE TABLE productos (id VARCHAR NOT NULL PRIMARY KEY, user_id INTEGER, nombre VARCHAR, codigoBarras VARCHAR UNIQUE,
    category VARCHAR, precioCompra FLOAT, precioVenta FLOAT, cantidad INTEGER, min_stock INTEGER, descuento FLOAT,
    description TEXT, imagenPrincipalURL VARCHAR, localImagePath VARCHAR);
CREATE TABLE telefonos (id VARCHAR NOT NULL PRIMARY KEY, user_id INTEGER, marca VARCHAR, modelo VARCHAR,
    color VARCHAR, capacidad VARCHAR, condicion VARCHAR, clase VARCHAR, imei1 VARCHAR, imei2 VARCHAR,
    precioCompra FLOAT, precioVenta FLOAT, descuento FLOAT, cantidad INTEGER, description TEXT,
    imagenPrincipalURL VARCHAR, localImagePath VARCHAR, revision INTEGER);
CREATE TABLE equipos (id VARCHAR NOT NULL PRIMARY KEY, user_id INTEGER, nombreCliente VARCHAR, telefonoCliente VARCHAR,
    marca VARCHAR, modelo VARCHAR, serial VARCHAR, password VARCHAR, condicion VARCHAR, falla VARCHAR,
    notasTecnicas VARCHAR, piezasInstaladas VARCHAR, estado VARCHAR, precio FLOAT, abono FLOAT, recibimiento DATETIME,
    fechaEntrega DATETIME, diasGarantia INTEGER, imagenPrincipalURL VARCHAR, localImagePath VARCHAR);
CREATE TABLE ventas (id VARCHAR NOT NULL PRIMARY KEY, fecha DATETIME, totalVenta FLOAT, totalCosto FLOAT,
    discount FLOAT, metodoPago VARCHAR, nombreCliente VARCHAR, clienteId VARCHAR);
CREATE TABLE venta_items (id VARCHAR NOT NULL PRIMARY KEY, venta_id VARCHAR NOT NULL REFERENCES ventas (id),
    producto_id VARCHAR, tipo_producto VARCHAR, nombreProducto VARCHAR, cantidad INTEGER, precioUnitarioVenta FLOAT,
    precioUnitarioCompra FLOAT, subtotal FLOAT);
CREATE TABLE clientes (id VARCHAR NOT NULL PRIMARY KEY, nombre VARCHAR, telefono VARCHAR, direccion VARCHAR, nota VARCHAR);
CREATE TABLE revendedores (id VARCHAR NOT NULL PRIMARY KEY, nombre VARCHAR, telefono VARCHAR, direccion VARCHAR,
    saldo_actual FLOAT, limite_credito FLOAT, dia_corte INTEGER, es_vip BOOLEAN, estado VARCHAR,
    fecha_ultimo_pago DATETIME, notas VARCHAR, updated_at DATETIME, is_deleted BOOLEAN);
CREATE TABLE facturas (id VARCHAR NOT NULL PRIMARY KEY, user_id INTEGER, equipoID VARCHAR, numeroFactura VARCHAR,
    fechaEmision DATETIME, detalles TEXT, precioTotal VARCHAR, nombreCliente VARCHAR, marcaModelo VARCHAR);
INSERT INTO productos (id, nombre) VALUES ('p1', 'Cable');
INSERT INTO telefonos (id, revision) VALUES ('t-null', NULL), ('t-zero', 0), ('t-neg', -4), ('t-seven', 7);
INSERT INTO clientes (id, nombre, telefono) VALUES ('c1', '  José   PÉREZ ', '(555) 0101'),
    ('c2', 'Dos', '777-1234'), ('c3', 'Tres', '7771234');
INSERT INTO equipos (id, telefonoCliente, recibimiento) VALUES ('e-linked', '555-01 01', '2024-05-01 10:00:00'),
    ('e-nophone', '', NULL), ('e-shared', '777 1234', NULL);
INSERT INTO ventas (id, clienteId, fecha) VALUES ('v1', 'c1', '2024-03-04 05:06:07');
INSERT INTO venta_items (id, venta_id, producto_id) VALUES ('l1', 'v1', 'p1');
INSERT INTO revendedores (id, updated_at, is_deleted) VALUES ('r-del', '2024-02-02 00:00:00', 1),
    ('r-live', '2024-02-03 00:00:00', 0);
INSERT INTO facturas (id, fechaEmision) VALUES ('f1', '2024-01-02 03:04:05');
)sql";

} // namespace qor::persistence::testing
